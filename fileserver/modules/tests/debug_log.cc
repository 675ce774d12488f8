// The debug log's header lines told apart from the messages.
#include "debug_log.h"

#include <regex>
#include <sstream>

namespace debug_log {
namespace {

bool IsHeader(const std::string& line) {
  static const std::regex header(
      R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}, +\d+, pid=\d+\] .*\(.*\)$)");
  return !line.empty() && line[0] == '[' && std::regex_match(line, header);
}

}  // namespace

std::string LogText(const std::string& log) {
  std::istringstream in(log);
  std::string text, line;
  while (std::getline(in, line)) {
    if (!IsHeader(line)) text += line + "\n";
  }
  return text;
}

}  // namespace debug_log
