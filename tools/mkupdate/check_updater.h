// Which updater mkupdate --check runs: one that this host can execute, the
// delivered i386 build where the kernel runs it, else the native build.
#ifndef TOOLS_MKUPDATE_CHECK_UPDATER_H_
#define TOOLS_MKUPDATE_CHECK_UPDATER_H_

#include <string>

namespace mkupdate {

struct UpdaterChoice {
  std::string path;  // the program to run
  std::string what;  // for people: which updater it is and why
};

// `given`: the --updater option, or empty. Then MKUPDATE_UPDATER. Otherwise,
// with mkupdate in DIR: DIR/../../i386/bin/updater when DIR/../libexec/vesk/i386-probe
// says this host runs it (a build tree's build/release/bin next to build/i386/bin,
// or an installed dist/tools/bin next to dist/i386/bin); else the native
// DIR/updater or DIR/../libexec/vesk/updater.
UpdaterChoice ChooseUpdater(const std::string& given);

}  // namespace mkupdate

#endif  // TOOLS_MKUPDATE_CHECK_UPDATER_H_
