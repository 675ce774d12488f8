// flowprobe: logs on with a profile, pulls the FastTransfer stream of the
// mailbox's top folder with its subfolders buffer by buffer and feeds it to
// the stream parser, which prints it, hands it to cellar, or only parses it.
#include <inttypes.h>
#include <popt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "callbacks.h"
#include "cellar/cellar.h"
#include "ostrel_logon.h"
#include "ostrel_popt.h"
#include "quire/quire.h"
#include "support/support.h"

// popt values of the options, in table order.
enum {
  // The order matters: ostrel_profile_option expects the profile name and the password at
  // OPT_PROFILE_DB plus 1 and plus 2, and dump-data at OPT_DEBUG plus 1. A new option must not
  // come between the members of either group.
  OPT_PROFILE_DB = 1000,
  OPT_PROFILE,
  OPT_PASSWORD,
  OPT_MAXDATA,
  OPT_SHOWPROGRESS,
  OPT_CELLAR,
  OPT_DEBUG,
  OPT_DUMPDATA,
};

// The top folder's id in the store. The URI, the store context and output_ctx must all use the
// same value, because hand_over_row recognises the root's row by comparing with it.
static const uint64_t kRootFid = 0x10001;

// Works in a fixed order: parse the options, mask the password, log on, open store, folder and
// transfer context, choose the callbacks, then pull and parse buffers. From the log-on onward a
// failure jumps to cleanup with exit_code still 1; only a run that gets past the last step sets it
// to 0. Variables that live across those jumps are declared up here, because C++ forbids a goto
// past an initialisation.
int main(int argc, const char* argv[]) {
  TALLOC_CTX* mem_ctx = ostrel_run_context();
  MAPISTATUS retval;
  struct mapi_context* mapi_ctx = nullptr;
  struct mapi_session* session = nullptr;
  mapi_object_t obj_store, obj_folder, obj_fx_context;
  // All three are initialised before anything can fail, because the clean-up releases them whether
  // or not they were opened.
  mapi_object_init(&obj_store);
  mapi_object_init(&obj_folder);
  mapi_object_init(&obj_fx_context);
  mapi_id_t id_folder = 0;
  int transfers = 0;
  enum TransferStatus fxTransferStatus = TransferStatus_Error;
  uint16_t progressCount = 0, totalStepCount = 0;
  DATA_BLOB transferdata = {nullptr, 0};
  struct cellar_output_ctx output_ctx;
  struct fx_parser_context* parser = nullptr;
  int exit_code = 1;

  ostrel_profile profile;
  uint32_t opt_maxsize = 0;
  char* opt_cellar = nullptr;
  bool opt_showprogress = false;
  int maxdata_arg = 0;

  struct poptOption long_options[] = {
      POPT_AUTOHELP OSTREL_PROFILE_OPTIONS(OPT_PROFILE_DB),
      {"maxdata", 0, POPT_ARG_INT, &maxdata_arg, OPT_MAXDATA, "the maximum transfer data size",
       "SIZE"},
      {"showprogress", 0, POPT_ARG_NONE, nullptr, OPT_SHOWPROGRESS, "enable progress display",
       nullptr},
      {"cellar", 0, POPT_ARG_STRING, nullptr, OPT_CELLAR, "serialise to cellar", "FILESYSTEM_PATH"},
      OSTREL_DEBUG_OPTIONS(OPT_DEBUG),
      {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_ostrel_version, 0,
       "Common ostrel options:", nullptr},
      POPT_TABLEEND};
  const ostrel_option_values kOptionValues = {OPT_PROFILE_DB, OPT_DEBUG};

  poptContext pc = poptGetContext("flowprobe", argc, argv, long_options, 0);
  int opt;
  while ((opt = ostrel_next_option(pc, "flowprobe")) != -1) {
    if (ostrel_profile_option(pc, opt, kOptionValues, mem_ctx, &profile)) continue;
    switch (opt) {
      case OPT_MAXDATA:
        // popt has already stored the number in maxdata_arg; the other options of this table leave
        // their argument to be fetched with poptGetOptArg.
        opt_maxsize = (uint32_t)maxdata_arg;
        break;
      case OPT_SHOWPROGRESS:
        opt_showprogress = true;
        break;
      case OPT_CELLAR:
        // A repeated --cellar replaces the earlier path.
        free(opt_cellar);
        opt_cellar = poptGetOptArg(pc);
        break;
    }
  }
  // Has to wait for the end of the loop, as popt reads from this same argv. The password in
  // profile is a separate copy and keeps its text for the log-on.
  ostrel_scrub_password_args(argc, const_cast<char**>(argv));

  // Every failure below is reported where it happens and ends the run through
  // the clean-up at the end, with exit status 1.
  if (!ostrel_logon(mem_ctx, &profile, &mapi_ctx, &session)) goto cleanup;

  retval = OpenMsgStore(session, &obj_store);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("OpenMsgStore", retval);
    goto cleanup;
  }

  retval = GetDefaultFolder(&obj_store, &id_folder, 1);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("GetDefaultFolder", retval);
    goto cleanup;
  }

  retval = OpenFolder(&obj_store, id_folder, &obj_folder);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("OpenFolder", retval);
    goto cleanup;
  }

  // Only sets up the transfer; the data itself comes from the FXGetBuffer calls below.
  retval = FXCopyFolder(&obj_folder, FastTransferCopyFolder_CopySubfolders, FastTransfer_Unicode,
                        &obj_fx_context);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("FXCopyFolder", retval);
    goto cleanup;
  }

  if (opt_cellar) {
    // Zeroing leaves no folder stack and no pending row, the state cellar_marker relies on at the
    // first marker.
    memset(&output_ctx, 0, sizeof output_ctx);
    output_ctx.root_fid = kRootFid;
    output_ctx.current_id = kRootFid;
    char* root_uri = talloc_asprintf(mem_ctx, "fspelt://%s/0x%016" PRIx64, opt_cellar, kRootFid);
    // The callbacks get the address of output_ctx, so its store fields can still be filled in
    // below, as long as that happens before the first parse.
    parser = fxparser_init(mem_ctx, &output_ctx);
    enum cellar_error ret = cellar_set_mapping_path(opt_cellar);
    if (ret != CELLAR_SUCCESS) {
      mapi_errstr("cellar_set_mapping_path", (MAPISTATUS)ret);
      goto cleanup;
    }
    struct loadparm_context* lp_ctx = loadparm_init(mem_ctx);
    lpcfg_load_default(lp_ctx);
    output_ctx.mstore_ctx = cellar_init(mem_ctx, lp_ctx, nullptr);
    if (output_ctx.mstore_ctx == nullptr) {
      // cellar_init gives no status; report a failure rather than the
      // success status of the last library call.
      mapi_errstr("cellar_init", MAPI_E_CALL_FAILED);
      goto cleanup;
    }
    ret = cellar_add_context(output_ctx.mstore_ctx, "ostrel", root_uri, kRootFid,
                             &output_ctx.cellar_context_id, &output_ctx.root_folder);
    if (ret != CELLAR_SUCCESS) {
      DEBUG(0, ("%s\n", cellar_errstr(ret)));
      goto cleanup;
    }
    output_ctx.proplist = nullptr;
    fxparser_set_marker_callback(parser, cellar_marker);
    fxparser_set_delprop_callback(parser, cellar_delprop);
    fxparser_set_namedprop_callback(parser, cellar_namedprop);
    fxparser_set_property_callback(parser, cellar_property);
  } else if (profile.dumpdata) {
    // Reached only without --cellar, which wins when both options are given. The dump callbacks
    // ignore their private pointer, hence null.
    parser = fxparser_init(mem_ctx, nullptr);
    fxparser_set_marker_callback(parser, dump_marker);
    fxparser_set_delprop_callback(parser, dump_delprop);
    fxparser_set_namedprop_callback(parser, dump_namedprop);
    fxparser_set_property_callback(parser, dump_property);
  } else {
    // Without callbacks the stream is still fetched and parsed, which leaves the progress lines
    // and the transfer count as output.
    parser = fxparser_init(mem_ctx, nullptr);
  }

  do {
    // Only the low 16 bits of the size are passed: 32768 stays as it is and 65536 becomes 0, the
    // value also used without the option. Each call renews the status that decides whether the
    // loop goes on.
    retval = FXGetBuffer(&obj_fx_context, (uint16_t)(opt_maxsize & 0xffff), &fxTransferStatus,
                         &progressCount, &totalStepCount, &transferdata);
    transfers++;
    if (retval != MAPI_E_SUCCESS) {
      mapi_errstr("FXGetBuffer", retval);
      goto cleanup;
    }
    if (opt_showprogress) {
      printf("progress: (%d/%d)\n", progressCount, totalStepCount);
      printf("status: 0x%04x\n", fxTransferStatus);
    }
    // The same parser takes every buffer, so the callbacks' row and folder stack carry on from one
    // buffer to the next.
    fxparser_parse(parser, &transferdata);
  } while (fxTransferStatus == TransferStatus_Partial || fxTransferStatus == TransferStatus_NoRoom);

  printf("total transfers: %i\n", transfers);

  if (opt_cellar) {
    // output_ctx is filled in only with --cellar, so it may be read only under that same
    // condition. The context goes first because it is addressed through the store.
    enum cellar_error ret = cellar_del_context(output_ctx.mstore_ctx, output_ctx.cellar_context_id);
    if (ret != CELLAR_SUCCESS) {
      mapi_errstr("cellar_del_context", (MAPISTATUS)ret);
      goto cleanup;
    }
    ret = cellar_release(output_ctx.mstore_ctx);
    if (ret != CELLAR_SUCCESS) {
      mapi_errstr("cellar_release", (MAPISTATUS)ret);
      goto cleanup;
    }
  }
  exit_code = 0;

cleanup:
  // The parser is null when the run failed early, which talloc_free accepts. It was allocated
  // under mem_ctx, so it has to be freed before ostrel_finish frees that context and its children.
  talloc_free(parser);
  free(opt_cellar);
  // The objects are released in the reverse of the order in which they were opened.
  ostrel_finish({&obj_fx_context, &obj_folder, &obj_store}, mapi_ctx, pc, &profile);
  return exit_code;
}
