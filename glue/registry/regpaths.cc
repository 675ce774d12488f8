// Works out the paths of the version registry and the global registry.
#include "regpaths.h"

#include <plstr.h>
#include <prmem.h>
#include <stdlib.h>

namespace {
char kDefaultRegistry[] = "registry";
const char kVerRegFile[] = "/.vesk/veskver.dat";
const char kGlobalRegFile[] = "/.vesk/registry";
}  // namespace

extern "C" {

char* TheRegistry = kDefaultRegistry;
char* Flist = nullptr;

char* vr_findVerRegName(void) {
  if (verRegName) return verRegName;
  const char* home = getenv("HOME");
  if (!home) return verRegName;
  // Room for both parts and the terminating null: for HOME "/home/u" that is 7 + 18 + 1 = 26
  // bytes.
  char* def = static_cast<char*>(PR_Malloc(PL_strlen(home) + PL_strlen(kVerRegFile) + 1));
  if (!def) return nullptr;
  PL_strcpy(def, home);
  PL_strcat(def, kVerRegFile);
  // The kept string comes from PL_strdup, as the header promises its owner; the PR_Malloc buffer
  // is only scratch.
  verRegName = PL_strdup(def);
  PR_Free(def);
  return verRegName;
}

void vr_findGlobalRegName(void) {
  const char* home = getenv("HOME");
  if (home) {
    char* def = static_cast<char*>(PR_Malloc(PL_strlen(home) + PL_strlen(kGlobalRegFile) + 1));
    if (def) {
      PL_strcpy(def, home);
      PL_strcat(def, kGlobalRegFile);
      globalRegName = PL_strdup(def);
      PR_Free(def);
      return;
    }
  }
  // Reached without HOME and also when the buffer cannot be allocated. It stores a copy, so that
  // freeing globalRegName leaves the static default alone.
  globalRegName = PL_strdup(TheRegistry);
}

}  // extern "C"
