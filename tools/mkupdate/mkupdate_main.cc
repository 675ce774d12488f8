// mkupdate: command line of the update packager.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include "tools/mkupdate/mkupdate.h"

// Turns the command line into one Options value and hands it to mkupdate::Run, which does the
// packing. Parsing fills the options in any order, then two checks reject stray words and a
// missing tree or output before any work starts. Mistakes found here print to standard error and
// exit with 2, while the status of Run is passed through unchanged. The usage text is shared by
// the help output and the error messages, so it ends with a newline of its own.
static const char kUsage[] =
    "Usage: mkupdate [--from OLD_DIR] --to NEW_DIR -o OUT.var [--check [--updater PATH]] [-q]\n"
    "                [--skip-special] [--vbdiff10] [-j N]\n";

// Printed straight after kUsage, so the leading newline leaves a blank line between the two.
static const char kHelp[] =
    "\n"
    "Makes an update archive for the updater.\n"
    "  --to NEW_DIR -o OUT.var         complete update: adds every file of NEW_DIR\n"
    "  --from OLD_DIR --to NEW_DIR ... partial update: patches changed files where the\n"
    "                                  compressed patch is smaller, adds new ones, removes\n"
    "                                  files and directories that are gone\n"
    "  -o, --output OUT.var   the archive to write (replaced only when complete)\n"
    "  --check                apply the new update with the updater to a temporary copy\n"
    "                         of OLD_DIR (an empty directory for a complete update) and\n"
    "                         compare the result with NEW_DIR, bytes and permission bits;\n"
    "                         the first difference is named and the exit status is 1\n"
    "  --updater PATH         the updater --check runs (default: see below)\n"
    "  -q, --quiet            no progress line, warnings or summary (--check still\n"
    "                         names the updater it runs)\n"
    "  --skip-special         leave out devices, pipes, sockets and symbolic links\n"
    "                         that cannot travel, instead of refusing them\n"
    "  --vbdiff10             patches in VBDIFF10 only, for installations whose updater\n"
    "                         predates VBREFS10 (see below)\n"
    "  -j, --jobs N           files compressed in parallel (default: every processor,\n"
    "                         within a bound on the memory they use together)\n"
    "  --help                 this text\n"
    "\n"
    "Every item is one bzip2 stream. The manifest is stored as updatev2.manifest and\n"
    "update.manifest. A generated \"precomplete\" (a remove for every file and link, an rmdir\n"
    "for every directory of NEW_DIR, deepest first) travels in both kinds of update and\n"
    "replaces any precomplete of the trees themselves. Symbolic links travel as links\n"
    "(\"add-link\" lines; precomplete removes them as links) when their target is\n"
    "relative and, read from the link's directory, stays inside the tree; a link\n"
    "that leads out (absolute, or climbing above the tree) is refused. An updater\n"
    "older than links refuses such an update whole (status \"failed: 5\"), changing\n"
    "nothing. A changed x86 or x86-64 ELF program or library travels as a VBREFS10\n"
    "patch when that is smaller (a \"patch-refs\" line; an updater older than that\n"
    "format refuses the update whole the same way), other files as VBDIFF10 patches\n"
    "(\"patch\"); --vbdiff10 keeps every patch VBDIFF10. Permission bits of files travel;\n"
    "directories are created with mode 0755 by the updater, and empty directories cannot\n"
    "travel. The updater's file-creation mask applies on the installed side; --check runs\n"
    "it without one.\n"
    "--check runs --updater PATH, else $MKUPDATE_UPDATER, else an updater this host can\n"
    "run: the i386 one of the build or tree next to mkupdate's own (../../i386/bin/updater)\n"
    "when ../libexec/vesk/i386-probe says this kernel runs 32-bit x86 programs, otherwise\n"
    "the native one (updater beside mkupdate, or ../libexec/vesk/updater); it says which.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

int main(int argc, char** argv) {
  // Values start at 1000, above any character code, so a long-only option cannot be mistaken for a
  // short letter in the switch below.
  enum { kFrom = 1000, kTo, kCheck, kSkipSpecial, kHelpOpt, kUpdater, kVbdiff10 };
  // With a null flag pointer getopt_long returns the last field, so --output arrives as 'o' and
  // shares the case of -o. The all-zero entry ends the table and must stay last.
  static const struct option long_options[] = {
      {"from", required_argument, nullptr, kFrom},
      {"to", required_argument, nullptr, kTo},
      {"output", required_argument, nullptr, 'o'},
      {"check", no_argument, nullptr, kCheck},
      {"updater", required_argument, nullptr, kUpdater},
      {"quiet", no_argument, nullptr, 'q'},
      {"skip-special", no_argument, nullptr, kSkipSpecial},
      {"vbdiff10", no_argument, nullptr, kVbdiff10},
      {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  mkupdate::Options options;
  int c;
  while ((c = getopt_long(argc, argv, "o:qj:h", long_options, nullptr)) != -1) {
    switch (c) {
      // An option given twice keeps its last value. An empty value here equals no --from at all
      // and so selects a complete update.
      case kFrom:
        options.from = optarg;
        break;
      case kTo:
        options.to = optarg;
        break;
      case 'o':
        options.out = optarg;
        break;
      case kCheck:
        options.check = true;
        break;
      case kUpdater:
        options.updater = optarg;
        break;
      case 'q':
        options.quiet = true;
        break;
      case kSkipSpecial:
        options.skip_special = true;
        break;
      case kVbdiff10:
        options.vbdiff10_only = true;
        break;
      case 'j': {
        char* end = nullptr;
        const long jobs = strtol(optarg, &end, 10);
        // The whole word must be a number: "4x" stops at the x and is refused. A value too large
        // for long is clamped by strtol and still fails the upper bound. 0 is refused too, so the
        // processor-count default is reached only by leaving the option out.
        if (*optarg == '\0' || *end != '\0' || jobs < 1 || jobs > 64) {
          fprintf(stderr, "mkupdate: --jobs wants a number from 1 to 64, not \"%s\"\n", optarg);
          return 2;
        }
        // The range check above guarantees that the value fits an int.
        options.jobs = static_cast<int>(jobs);
        break;
      }
      case 'h':
      // Help ends the run at once with status 0 on standard output, so later arguments are never
      // looked at.
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      // getopt_long has already printed what was wrong with the option, so only the usage is
      // added.
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }
  // Checked before the required options, so "mkupdate new" complains about the word "new" rather
  // than about a missing --to.
  if (optind != argc) {
    fprintf(stderr, "mkupdate: unexpected argument \"%s\"\n%s", argv[optind], kUsage);
    return 2;
  }
  // An empty argument counts as missing. When both are absent, only --to is named.
  if (options.to.empty() || options.out.empty()) {
    fprintf(stderr, "mkupdate: %s is required\n%s",
            options.to.empty() ? "--to NEW_DIR" : "-o OUT.var", kUsage);
    return 2;
  }
  return mkupdate::Run(options);
}
