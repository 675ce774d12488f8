// vbpatch OLD PATCH NEW: applies a VBDIFF10 patch with the updater's checks.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/vbdiff/vbdiff_io.h"

// Hands its three arguments to PatchFiles and turns the result into an exit status, printing any
// error message on standard error.
static const char kUsage[] = "Usage: vbpatch OLD PATCH NEW\n";

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "%s\n"
        "Applies PATCH, an uncompressed VBDIFF10 patch, to OLD and writes NEW with OLD's\n"
        "permission bits. OLD's length and CRC-32 must match the patch's header, as the\n"
        "updater requires, and the result must have the length the header promises.\n"
        "NEW is replaced only when the patch applied completely.\n"
        "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n",
        kUsage);
    return 0;
  }
  // The program name plus three files. Apart from a lone help request no options are parsed, so an
  // argument with a leading dash is taken as a file name.
  if (argc != 4) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  if (vbdiff::PatchFiles(argv[1], argv[2], argv[3], &error) != 0) {
    fprintf(stderr, "vbpatch: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
