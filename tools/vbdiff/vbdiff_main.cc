// vbdiff OLD NEW PATCH: writes the VBDIFF10 patch that turns OLD into NEW.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/vbdiff/vbdiff_io.h"

static const char kUsage[] = "Usage: vbdiff OLD NEW PATCH\n";

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "%s\n"
        "Writes PATCH, a VBDIFF10 binary patch (uncompressed) that turns OLD into NEW.\n"
        "The patch records OLD's length and CRC-32; vbpatch and the updater check both\n"
        "before applying it. Ship it bzip2-compressed (mkupdate does this).\n"
        "PATCH is replaced only when it has been written completely.\n"
        "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n",
        kUsage);
    return 0;
  }
  if (argc != 4) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  if (vbdiff::DiffFiles(argv[1], argv[2], argv[3], &error) != 0) {
    fprintf(stderr, "vbdiff: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
