// vbdiff [--vbdiff10] OLD NEW PATCH: writes the patch that turns OLD into NEW.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/vbdiff/refs_diff.h"
#include "tools/vbdiff/vbdiff_io.h"

// Turns the command line into one DiffFiles call. Options are consumed from the left, the three
// remaining arguments become the file names, and the result is mapped to the exit status: 2 for a
// malformed command line, 1 for a failed run, 0 otherwise.
static const char kUsage[] = "Usage: vbdiff [--vbdiff10 | --vbrefs10] [-v] OLD NEW PATCH\n";

int main(int argc, char** argv) {
  // Help is recognised only as the sole argument; `--help` followed by anything else falls through
  // to the loop and is rejected as an unknown option.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "%s\n"
        "Writes PATCH, a binary patch (uncompressed) that turns OLD into NEW: VBDIFF10,\n"
        "or, when OLD and NEW are x86 or x86-64 ELF programs or libraries, VBREFS10\n"
        "if that is smaller once bzip2-compressed (as patches travel). The patch\n"
        "records OLD's length and CRC-32; vbpatch and the updater check both before\n"
        "applying it. Ship it bzip2-compressed (mkupdate does this).\n"
        "  --vbdiff10   write VBDIFF10 only (for updaters that predate VBREFS10)\n"
        "  --vbrefs10   write VBREFS10 whenever both files are understood, even when\n"
        "               larger (for measurements)\n"
        "  -v           say on standard error which format was written\n"
        "PATCH is replaced only when it has been written completely.\n"
        "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n",
        kUsage);
    return 0;
  }
  int choice = vbdiff::kSmaller;
  bool verbose = false;
  int arg = 1;
  // Stops at the first argument without a dash, and at a lone "-", which counts as a file name.
  // When both format options are given, the later one wins.
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
    if (strcmp(argv[arg], "--vbdiff10") == 0) {
      choice = vbdiff::kVbdiff10Only;
    } else if (strcmp(argv[arg], "--vbrefs10") == 0) {
      choice = vbdiff::kVbrefs10Always;
    } else if (strcmp(argv[arg], "-v") == 0) {
      verbose = true;
    } else if (strcmp(argv[arg], "--") == 0) {
      // Steps past "--" itself, so that OLD may begin with a dash.
      ++arg;
      break;
    } else {
      fprintf(stderr, "vbdiff: unknown option %s\n%s", argv[arg], kUsage);
      return 2;
    }
  }
  // For `vbdiff -v a b p`, argc is 5 and arg is 2, leaving the required 3.
  if (argc - arg != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  bool refs = false;
  if (vbdiff::DiffFiles(argv[arg], argv[arg + 1], argv[arg + 2], &error, choice, &refs) != 0) {
    fprintf(stderr, "vbdiff: %s\n", error.c_str());
    return 1;
  }
  if (verbose) fprintf(stderr, "vbdiff: wrote %s\n", refs ? "VBREFS10" : "VBDIFF10");
  return 0;
}
