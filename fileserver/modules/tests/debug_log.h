// Reading the file server's debug log in the plug-in tests.
#ifndef FILESERVER_MODULES_TESTS_DEBUG_LOG_H_
#define FILESERVER_MODULES_TESTS_DEBUG_LOG_H_

#include <string>

namespace debug_log {

// The log without its message header lines ("[date, level, pid=N] where"):
// what the messages said.
std::string LogText(const std::string& log);

}  // namespace debug_log

#endif  // FILESERVER_MODULES_TESTS_DEBUG_LOG_H_
