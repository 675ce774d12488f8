// What flowprobe and mailwatch do alike before their own work: the run's
// top-level context, the profile options, the library set up from them and
// the log-on with the profile.
#ifndef VESK_MESSAGING_COMMON_OSTREL_LOGON_H
#define VESK_MESSAGING_COMMON_OSTREL_LOGON_H

#include <popt.h>
#include <talloc.h>

#include <initializer_list>

#include "quire/quire.h"

// The top-level talloc context of a run, named "flowprobe" in both clients.
// popt's help and the version option end the program from inside option
// parsing, so the context is also freed at exit; ostrel_run_context_free
// frees it at the normal end.
TALLOC_CTX* ostrel_run_context();
void ostrel_run_context_free();

// The profile options' table entries, in help order. `first` is the popt
// value of "database"; "profile" and "password" take the next two.
// clang-format off
#define OSTREL_PROFILE_OPTIONS(first)                                                        \
  {"database", 'f', POPT_ARG_STRING, nullptr, (first), "set the profile database path",     \
   "PATH"},                                                                                  \
  {"profile", 'p', POPT_ARG_STRING, nullptr, (first) + 1, "set the profile name", "PROFILE"}, \
  {"password", 'P', POPT_ARG_STRING, nullptr, (first) + 2, "set the profile password",       \
   "PASSWORD"}
// "debuglevel" with the value `first`, then "dump-data".
#define OSTREL_DEBUG_OPTIONS(first)                                                     \
  {"debuglevel", 'd', POPT_ARG_STRING, nullptr, (first), "set the debug level", "LEVEL"}, \
  {"dump-data", 0, POPT_ARG_NONE, nullptr, (first) + 1, "dump the transfer data", nullptr}
// clang-format on

// The values of the profile options; the texts are popt's copies except the
// profile name, which is a copy under the run's context.
struct ostrel_profile {
  char* profdb = nullptr;    // null: "$HOME/.ostrel/profiles.ldb"
  char* profname = nullptr;  // null: the default profile
  char* password = nullptr;  // null: none
  char* debug = nullptr;     // the debug level as given; null: left as it is
  bool dumpdata = false;
};

// Where this program's table puts the two groups of options above.
struct ostrel_option_values {
  int profile_first;
  int debug_first;
};

// The next option of the command line, or -1 at the end. A bad option or
// argument is reported on standard error ("PROGRAM: option: cause
// (ignored)") and passed over.
int ostrel_next_option(poptContext pc, const char* program);

// Takes the argument of `opt` into `profile` when it is one of the profile
// options: true then, false for any other value.
bool ostrel_profile_option(poptContext pc, int opt, const ostrel_option_values& values,
                           TALLOC_CTX* mem_ctx, ostrel_profile* profile);

// Initialises the library on the profile database, switches the protocol
// dump and the debug level, finds the default profile when none was named,
// and logs on. The profile name is freed and the password wiped whatever the
// outcome. On failure the cause has been reported (mapi_errstr with the name
// of the failed call, or the no-profile message on standard output) and false
// comes back; *mapi_ctx is then null or still to be uninitialised.
bool ostrel_logon(TALLOC_CTX* mem_ctx, ostrel_profile* profile, struct mapi_context** mapi_ctx,
                  struct mapi_session** session);

// The clean-up that ends every run, a failed one too: releases `objects` in
// the order given, uninitialises the library (mapi_ctx may be null), frees
// the popt context, the profile options and the run's context.
void ostrel_finish(std::initializer_list<mapi_object_t*> objects, struct mapi_context* mapi_ctx,
                   poptContext pc, ostrel_profile* profile);

#endif
