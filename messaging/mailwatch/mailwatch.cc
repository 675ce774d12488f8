// mailwatch: logs on with a profile, prints the receive folder's message
// count and then waits for notifications without end, printing each one with
// the folder's new count.
#include <popt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrel_logon.h"
#include "ostrel_popt.h"
#include "quire/quire.h"
#include "support/support.h"

// popt values of the options, in table order.
enum {
  OPT_PROFILE_DB = 1000,
  OPT_PROFILE,
  OPT_PASSWORD,
  OPT_DEBUG,
  OPT_DUMPDATA,
};

int main(int argc, const char* argv[]) {
  TALLOC_CTX* mem_ctx = ostrel_run_context();
  MAPISTATUS retval;
  struct mapi_context* mapi_ctx = nullptr;
  struct mapi_session* session = nullptr;
  mapi_object_t obj_store, obj_inbox, obj_contentstable;
  mapi_object_init(&obj_store);
  mapi_object_init(&obj_inbox);
  mapi_object_init(&obj_contentstable);
  mapi_id_t fid = 0;
  uint32_t count = 0;
  uint32_t notificationFlag = 0;
  int exit_code = 1;

  ostrel_profile profile;
  struct poptOption long_options[] = {POPT_AUTOHELP OSTREL_PROFILE_OPTIONS(OPT_PROFILE_DB),
                                      OSTREL_DEBUG_OPTIONS(OPT_DEBUG),
                                      {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_ostrel_version, 0,
                                       "Common ostrel options:", nullptr},
                                      POPT_TABLEEND};
  const ostrel_option_values kOptionValues = {OPT_PROFILE_DB, OPT_DEBUG};

  poptContext pc = poptGetContext("flowprobe", argc, argv, long_options, 0);
  int opt;
  while ((opt = ostrel_next_option(pc, "mailwatch")) != -1) {
    ostrel_profile_option(pc, opt, kOptionValues, mem_ctx, &profile);
  }
  ostrel_scrub_password_args(argc, const_cast<char**>(argv));

  // Every failure below ends the run through the clean-up at the end: status
  // 1 for the start and the log-on, 255 (and no report) for a receive folder
  // that cannot be found or opened, 2 when waiting fails.
  if (!ostrel_logon(mem_ctx, &profile, &mapi_ctx, &session)) goto cleanup;

  retval = OpenMsgStore(session, &obj_store);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("OpenMsgStore", retval);
    goto cleanup;
  }

  if (GetReceiveFolder(&obj_store, &fid, nullptr) != MAPI_E_SUCCESS ||
      OpenFolder(&obj_store, fid, &obj_inbox) != MAPI_E_SUCCESS) {
    exit_code = 255;
    goto cleanup;
  }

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
  ostrel_finish({&obj_contentstable, &obj_inbox, &obj_store}, mapi_ctx, pc, &profile);
  return exit_code;
}
