// The start both messaging clients make, so that they also fail alike.
#include "ostrel_logon.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Carries the start and the end of a run: it hands out one lazily created talloc context, gathers
// popt options into an ostrel_profile, logs on with it and releases everything afterwards. Options
// have to be parsed first, because ostrel_logon reads the profile and uses up its name and
// password. ostrel_finish comes last, since it frees the context the run allocates under.
static TALLOC_CTX* g_run_ctx;

static void free_run_ctx_at_exit() { ostrel_run_context_free(); }

TALLOC_CTX* ostrel_run_context() {
  if (g_run_ctx == nullptr) {
    g_run_ctx = talloc_named(nullptr, 0, "flowprobe");
    atexit(free_run_ctx_at_exit);
  }
  return g_run_ctx;
}

void ostrel_run_context_free() {
  // talloc_free accepts null, and the pointer is reset below, so the exit handler can still run
  // after ostrel_finish without freeing twice.
  talloc_free(g_run_ctx);
  g_run_ctx = nullptr;
}

int ostrel_next_option(poptContext pc, const char* program) {
  int opt;
  // popt returns -1 at the end and smaller values for errors, so the loop swallows errors only.
  while ((opt = poptGetNextOpt(pc)) < -1) {
    fprintf(stderr, "%s: %s: %s (ignored)\n", program, poptBadOption(pc, POPT_BADOPTION_NOALIAS),
            poptStrerror(opt));
  }
  return opt;
}

// popt's copy of the current option's argument, replacing *slot.
static void take_arg(poptContext pc, char** slot) {
  // A repeated option replaces the earlier text. popt hands out malloc'd strings, hence free and
  // not talloc_free.
  free(*slot);
  *slot = poptGetOptArg(pc);
}

// Options are found by their offset from the group's first value: with flowprobe's 1000 and 1006,
// 1001 is the profile name and 1007 is dump-data.
bool ostrel_profile_option(poptContext pc, int opt, const ostrel_option_values& values,
                           TALLOC_CTX* mem_ctx, ostrel_profile* profile) {
  if (opt == values.profile_first) {
    take_arg(pc, &profile->profdb);
  } else if (opt == values.profile_first + 1) {
    // The name moves from popt's malloc'd copy to talloc memory, because ostrel_logon and
    // ostrel_finish release it with talloc_free.
    char* arg = poptGetOptArg(pc);
    talloc_free(profile->profname);
    profile->profname = talloc_strdup(mem_ctx, arg ? arg : "");
    free(arg);
  } else if (opt == values.profile_first + 2) {
    take_arg(pc, &profile->password);
  } else if (opt == values.debug_first) {
    take_arg(pc, &profile->debug);
  } else if (opt == values.debug_first + 1) {
    profile->dumpdata = true;
  } else {
    return false;
  }
  return true;
}

bool ostrel_logon(TALLOC_CTX* mem_ctx, ostrel_profile* profile, struct mapi_context** mapi_ctx,
                  struct mapi_session** session) {
  const char* profdb = profile->profdb;
  if (profdb == nullptr) {
    const char* home = getenv("HOME");
    // HOME=/root gives /root/.ostrel/profiles.ldb; without HOME the path starts at /.ostrel.
    profdb = talloc_asprintf(mem_ctx, "%s/.ostrel/profiles.ldb", home ? home : "");
  }
  MAPISTATUS retval = MAPIInitialize(mapi_ctx, profdb);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("MAPIInitialize", retval);
    *mapi_ctx = nullptr;
    return false;
  }
  SetMAPIDumpData(*mapi_ctx, profile->dumpdata);
  if (profile->debug) SetMAPIDebugLevel(*mapi_ctx, atoi(profile->debug));

  if (profile->profname == nullptr &&
      GetDefaultProfile(*mapi_ctx, &profile->profname) != MAPI_E_SUCCESS) {
    printf("No profile specified and no default profile found\n");
    return false;
  }
  retval = MapiLogonEx(*mapi_ctx, session, profile->profname, profile->password);
  // Done before the result is checked, so that a refused log-on clears them too. The null keeps
  // ostrel_finish from freeing the name again.
  talloc_free(profile->profname);
  profile->profname = nullptr;
  // Unlike a plain memset, explicit_bzero is not optimised away; ostrel_finish frees the buffer
  // itself.
  if (profile->password) explicit_bzero(profile->password, strlen(profile->password));
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("MapiLogonEx", retval);
    return false;
  }
  return true;
}

void ostrel_finish(std::initializer_list<mapi_object_t*> objects, struct mapi_context* mapi_ctx,
                   poptContext pc, ostrel_profile* profile) {
  for (mapi_object_t* obj : objects) mapi_object_release(obj);
  MAPIUninitialize(mapi_ctx);
  poptFreeContext(pc);
  free(profile->profdb);
  free(profile->password);
  free(profile->debug);
  // A name from the command line is a child of the run's context, so it has to go before that
  // context does.
  talloc_free(profile->profname);
  *profile = ostrel_profile();
  ostrel_run_context_free();
}
