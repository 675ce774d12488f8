// Option table shared by flowprobe and mailwatch, and argv password scrubbing.
#include "ostrel_popt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Supplies the version option, whose callback prints and ends the program during parsing, and a
// pass over argv that masks passwords with asterisks. That pass has to follow parsing, since it
// overwrites the very texts popt reads.
static const char kOstrelVersion[] = "1.0 (Tamarack)";

void popt_ostrel_version_callback(poptContext, enum poptCallbackReason,
                                  const struct poptOption* opt, const char*, const void*) {
  if (opt == nullptr || opt->val != 'V') return;
  printf("Version %s\n", kOstrelVersion);
  fflush(stdout);
  exit(0);
}

struct poptOption popt_ostrel_version[] = {
    {nullptr, '\0', POPT_ARG_CALLBACK, (void*)popt_ostrel_version_callback, '\0', nullptr, nullptr},
    {"version", 'V', POPT_ARG_NONE, nullptr, 'V', "Print version ", nullptr},
    POPT_TABLEEND};

static void Blank(char* s) {
  for (; *s; s++) *s = '*';
}

void ostrel_scrub_password_args(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    char* a = argv[i];
    if (a == nullptr) continue;
    // After "--" popt takes the rest as plain arguments, so a later -P is no option.
    if (strcmp(a, "--") == 0) break;
    if (strcmp(a, "--password") == 0 || strcmp(a, "-P") == 0) {
      if (i + 1 < argc && argv[i + 1]) Blank(argv[++i]);
    } else if (strncmp(a, "--password=", 11) == 0) {
      Blank(a + 11);
    } else if (strncmp(a, "-P", 2) == 0 && a[2] != '\0') {
      // Skips an equals sign: "-P=abc" becomes "-P=***" and "-Pabc" becomes "-P***".
      Blank(a + 2 + (a[2] == '='));
    }
  }
}
