// mailwatch: logs on with a profile, prints the receive folder's message
// count and then waits for notifications without end, printing each one with
// the folder's new count.
#include <popt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrel_popt.h"
#include "quire/quire.h"
#include "support/support.h"

enum {
  OPT_PROFILE_DB = 1000,
  OPT_PROFILE,
  OPT_PASSWORD,
  OPT_DEBUG,
  OPT_DUMPDATA,
};

// Top-level context of the run. popt's help and the version option end the
// program from inside option parsing; the context is then freed at exit.
static TALLOC_CTX* mem_ctx;

static void free_mem_ctx_at_exit() {
  talloc_free(mem_ctx);
  mem_ctx = nullptr;
}

int main(int argc, const char* argv[]) {
  mem_ctx = talloc_named(nullptr, 0, "flowprobe");
  atexit(free_mem_ctx_at_exit);
  MAPISTATUS retval;
  struct mapi_context* mapi_ctx = nullptr;
  struct mapi_session* session = nullptr;
  mapi_object_t obj_store, obj_inbox, obj_contentstable;
  bool store_init = false, inbox_init = false, table_init = false;
  mapi_id_t fid = 0;
  uint32_t count = 0;
  uint32_t notificationFlag = 0;
  int exit_code = 0;

  char* popt_profdb = nullptr;
  const char* opt_profdb = nullptr;
  char* opt_profname = nullptr;
  char* opt_password = nullptr;
  bool opt_dumpdata = false;
  char* opt_debug = nullptr;

  struct poptOption long_options[] = {
      POPT_AUTOHELP{"database", 'f', POPT_ARG_STRING, nullptr, OPT_PROFILE_DB,
                    "set the profile database path", "PATH"},
      {"profile", 'p', POPT_ARG_STRING, nullptr, OPT_PROFILE, "set the profile name", "PROFILE"},
      {"password", 'P', POPT_ARG_STRING, nullptr, OPT_PASSWORD, "set the profile password",
       "PASSWORD"},
      {"debuglevel", 'd', POPT_ARG_STRING, nullptr, OPT_DEBUG, "set the debug level", "LEVEL"},
      {"dump-data", 0, POPT_ARG_NONE, nullptr, OPT_DUMPDATA, "dump the transfer data", nullptr},
      {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_ostrel_version, 0,
       "Common ostrel options:", nullptr},
      POPT_TABLEEND};

  poptContext pc = poptGetContext("flowprobe", argc, argv, long_options, 0);
  int opt;
  while ((opt = poptGetNextOpt(pc)) != -1) {
    if (opt < 0) {
      fprintf(stderr, "mailwatch: %s: %s (ignored)\n", poptBadOption(pc, POPT_BADOPTION_NOALIAS),
              poptStrerror(opt));
      continue;
    }
    switch (opt) {
      case OPT_PROFILE_DB:
        free(popt_profdb);
        opt_profdb = popt_profdb = poptGetOptArg(pc);
        break;
      case OPT_PROFILE: {
        char* arg = poptGetOptArg(pc);
        opt_profname = talloc_strdup(mem_ctx, arg ? arg : "");
        free(arg);
        break;
      }
      case OPT_PASSWORD:
        free(opt_password);
        opt_password = poptGetOptArg(pc);
        break;
      case OPT_DEBUG:
        free(opt_debug);
        opt_debug = poptGetOptArg(pc);
        break;
      case OPT_DUMPDATA:
        opt_dumpdata = true;
        break;
    }
  }
  ostrel_scrub_password_args(argc, const_cast<char**>(argv));

  if (opt_profdb == nullptr) {
    const char* home = getenv("HOME");
    opt_profdb = talloc_asprintf(mem_ctx, "%s/.ostrel/profiles.ldb", home ? home : "");
  }

  retval = MAPIInitialize(&mapi_ctx, opt_profdb);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("MAPIInitialize", retval);
    exit(1);
  }

  SetMAPIDumpData(mapi_ctx, opt_dumpdata);
  if (opt_debug) SetMAPIDebugLevel(mapi_ctx, atoi(opt_debug));

  if (opt_profname == nullptr) {
    retval = GetDefaultProfile(mapi_ctx, &opt_profname);
    if (retval != MAPI_E_SUCCESS) {
      printf("No profile specified and no default profile found\n");
      exit_code = 1;
      goto cleanup;
    }
  }

  retval = MapiLogonEx(mapi_ctx, &session, opt_profname, opt_password);
  talloc_free(opt_profname);
  if (opt_password) explicit_bzero(opt_password, strlen(opt_password));
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("MapiLogonEx", retval);
    exit_code = 1;
    goto cleanup;
  }

  mapi_object_init(&obj_store);
  store_init = true;
  retval = OpenMsgStore(session, &obj_store);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("OpenMsgStore", retval);
    exit_code = 1;
    goto cleanup;
  }

  retval = GetReceiveFolder(&obj_store, &fid, nullptr);
  if (retval != MAPI_E_SUCCESS) {
    talloc_free(mem_ctx);
    mem_ctx = nullptr;
    exit(255);
  }

  mapi_object_init(&obj_inbox);
  inbox_init = true;
  retval = OpenFolder(&obj_store, fid, &obj_inbox);
  if (retval != MAPI_E_SUCCESS) {
    talloc_free(mem_ctx);
    mem_ctx = nullptr;
    exit(255);
  }

  mapi_object_init(&obj_contentstable);
  table_init = true;
  retval = GetContentsTable(&obj_inbox, &obj_contentstable, 0, &count);
  if (retval == MAPI_E_SUCCESS) {
    printf("mailbox contains %i messages\n", count);
  } else {
    // No count to show; watching goes on and the next notification retries.
    mapi_errstr("GetContentsTable", retval);
  }

  printf("about to start a long wait\n");
  fflush(stdout);
  while ((retval = RegisterAsyncNotification(session, &notificationFlag)) == MAPI_E_SUCCESS) {
    if (notificationFlag != 0) {
      printf("Got a Notification: 0x%08x, woo hoo!\n", notificationFlag);
      mapi_object_release(&obj_contentstable);
      mapi_object_init(&obj_contentstable);
      retval = GetContentsTable(&obj_inbox, &obj_contentstable, 0, &count);
      if (retval == MAPI_E_SUCCESS) {
        printf("\tNew inbox count is %i\n", count);
      } else {
        mapi_errstr("GetContentsTable", retval);
      }
    } else {
      printf("going around again, ^C to break out\n");
    }
    fflush(stdout);
  }
  mapi_errstr("RegisterAsyncNotification", retval);
  exit_code = 2;

cleanup:
  if (table_init) mapi_object_release(&obj_contentstable);
  if (inbox_init) mapi_object_release(&obj_inbox);
  if (store_init) mapi_object_release(&obj_store);
  MAPIUninitialize(mapi_ctx);
  poptFreeContext(pc);
  free(popt_profdb);
  free(opt_password);
  free(opt_debug);
  talloc_free(mem_ctx);
  mem_ctx = nullptr;
  return exit_code;
}
