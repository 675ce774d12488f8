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
#include "ostrel_popt.h"
#include "quire/quire.h"
#include "support/support.h"

enum {
  OPT_PROFILE_DB = 1000,
  OPT_PROFILE,
  OPT_PASSWORD,
  OPT_MAXDATA,
  OPT_SHOWPROGRESS,
  OPT_CELLAR,
  OPT_DEBUG,
  OPT_DUMPDATA,
};

static const uint64_t kRootFid = 0x10001;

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
  mapi_object_t obj_store, obj_folder, obj_fx_context;
  mapi_id_t id_folder = 0;
  int transfers = 0;
  enum TransferStatus fxTransferStatus = TransferStatus_Error;
  uint16_t progressCount = 0, totalStepCount = 0;
  DATA_BLOB transferdata = {nullptr, 0};
  struct cellar_output_ctx output_ctx;
  struct fx_parser_context* parser = nullptr;

  char* popt_profdb = nullptr;  // popt's copy, freed at the end
  const char* opt_profdb = nullptr;
  char* opt_profname = nullptr;
  char* opt_password = nullptr;
  uint32_t opt_maxsize = 0;
  char* opt_cellar = nullptr;
  bool opt_showprogress = false;
  bool opt_dumpdata = false;
  char* opt_debug = nullptr;
  int maxdata_arg = 0;

  struct poptOption long_options[] = {
      POPT_AUTOHELP{"database", 'f', POPT_ARG_STRING, nullptr, OPT_PROFILE_DB,
                    "set the profile database path", "PATH"},
      {"profile", 'p', POPT_ARG_STRING, nullptr, OPT_PROFILE, "set the profile name", "PROFILE"},
      {"password", 'P', POPT_ARG_STRING, nullptr, OPT_PASSWORD, "set the profile password",
       "PASSWORD"},
      {"maxdata", 0, POPT_ARG_INT, &maxdata_arg, OPT_MAXDATA, "the maximum transfer data size",
       "SIZE"},
      {"showprogress", 0, POPT_ARG_NONE, nullptr, OPT_SHOWPROGRESS, "enable progress display",
       nullptr},
      {"cellar", 0, POPT_ARG_STRING, nullptr, OPT_CELLAR, "serialise to cellar", "FILESYSTEM_PATH"},
      {"debuglevel", 'd', POPT_ARG_STRING, nullptr, OPT_DEBUG, "set the debug level", "LEVEL"},
      {"dump-data", 0, POPT_ARG_NONE, nullptr, OPT_DUMPDATA, "dump the transfer data", nullptr},
      {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_ostrel_version, 0,
       "Common ostrel options:", nullptr},
      POPT_TABLEEND};

  poptContext pc = poptGetContext("flowprobe", argc, argv, long_options, 0);
  int opt;
  while ((opt = poptGetNextOpt(pc)) != -1) {
    if (opt < 0) {
      // A bad option or argument is passed over; say so and go on.
      fprintf(stderr, "flowprobe: %s: %s (ignored)\n", poptBadOption(pc, POPT_BADOPTION_NOALIAS),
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
      case OPT_MAXDATA:
        opt_maxsize = (uint32_t)maxdata_arg;
        break;
      case OPT_SHOWPROGRESS:
        opt_showprogress = true;
        break;
      case OPT_CELLAR:
        free(opt_cellar);
        opt_cellar = poptGetOptArg(pc);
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
      exit(1);
    }
  }

  retval = MapiLogonEx(mapi_ctx, &session, opt_profname, opt_password);
  talloc_free(opt_profname);
  if (opt_password) explicit_bzero(opt_password, strlen(opt_password));
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("MapiLogonEx", retval);
    exit(1);
  }

  mapi_object_init(&obj_store);
  mapi_object_init(&obj_folder);
  mapi_object_init(&obj_fx_context);

  retval = OpenMsgStore(session, &obj_store);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("OpenMsgStore", retval);
    exit(1);
  }

  retval = GetDefaultFolder(&obj_store, &id_folder, 1);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("GetDefaultFolder", retval);
    exit(1);
  }

  retval = OpenFolder(&obj_store, id_folder, &obj_folder);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("OpenFolder", retval);
    exit(1);
  }

  retval = FXCopyFolder(&obj_folder, FastTransferCopyFolder_CopySubfolders, FastTransfer_Unicode,
                        &obj_fx_context);
  if (retval != MAPI_E_SUCCESS) {
    mapi_errstr("FXCopyFolder", retval);
    exit(1);
  }

  if (opt_cellar) {
    memset(&output_ctx, 0, sizeof output_ctx);
    output_ctx.root_fid = kRootFid;
    output_ctx.current_id = kRootFid;
    char* root_uri = talloc_asprintf(mem_ctx, "fspelt://%s/0x%016" PRIx64, opt_cellar, kRootFid);
    parser = fxparser_init(mem_ctx, &output_ctx);
    enum cellar_error ret = cellar_set_mapping_path(opt_cellar);
    if (ret != CELLAR_SUCCESS) {
      mapi_errstr("cellar_set_mapping_path", (MAPISTATUS)ret);
      exit(1);
    }
    struct loadparm_context* lp_ctx = loadparm_init(mem_ctx);
    lpcfg_load_default(lp_ctx);
    output_ctx.mstore_ctx = cellar_init(mem_ctx, lp_ctx, nullptr);
    if (output_ctx.mstore_ctx == nullptr) {
      // cellar_init gives no status; report a failure rather than the
      // success status of the last library call.
      mapi_errstr("cellar_init", MAPI_E_CALL_FAILED);
      exit(1);
    }
    ret = cellar_add_context(output_ctx.mstore_ctx, "ostrel", root_uri, kRootFid,
                             &output_ctx.cellar_context_id, &output_ctx.root_folder);
    if (ret != CELLAR_SUCCESS) {
      DEBUG(0, ("%s\n", cellar_errstr(ret)));
      exit(1);
    }
    output_ctx.proplist = nullptr;
    fxparser_set_marker_callback(parser, cellar_marker);
    fxparser_set_delprop_callback(parser, cellar_delprop);
    fxparser_set_namedprop_callback(parser, cellar_namedprop);
    fxparser_set_property_callback(parser, cellar_property);
  } else if (opt_dumpdata) {
    parser = fxparser_init(mem_ctx, nullptr);
    fxparser_set_marker_callback(parser, dump_marker);
    fxparser_set_delprop_callback(parser, dump_delprop);
    fxparser_set_namedprop_callback(parser, dump_namedprop);
    fxparser_set_property_callback(parser, dump_property);
  } else {
    parser = fxparser_init(mem_ctx, nullptr);
  }

  do {
    retval = FXGetBuffer(&obj_fx_context, (uint16_t)(opt_maxsize & 0xffff), &fxTransferStatus,
                         &progressCount, &totalStepCount, &transferdata);
    transfers++;
    if (retval != MAPI_E_SUCCESS) {
      mapi_errstr("FXGetBuffer", retval);
      exit(1);
    }
    if (opt_showprogress) {
      printf("progress: (%d/%d)\n", progressCount, totalStepCount);
      printf("status: 0x%04x\n", fxTransferStatus);
    }
    fxparser_parse(parser, &transferdata);
  } while (fxTransferStatus == TransferStatus_Partial || fxTransferStatus == TransferStatus_NoRoom);

  printf("total transfers: %i\n", transfers);

  if (opt_cellar) {
    enum cellar_error ret = cellar_del_context(output_ctx.mstore_ctx, output_ctx.cellar_context_id);
    if (ret != CELLAR_SUCCESS) {
      mapi_errstr("cellar_del_context", (MAPISTATUS)ret);
      exit(1);
    }
    ret = cellar_release(output_ctx.mstore_ctx);
    if (ret != CELLAR_SUCCESS) {
      mapi_errstr("cellar_release", (MAPISTATUS)ret);
      exit(1);
    }
  }

  talloc_free(parser);
  mapi_object_release(&obj_fx_context);
  mapi_object_release(&obj_folder);
  mapi_object_release(&obj_store);
  MAPIUninitialize(mapi_ctx);
  poptFreeContext(pc);
  free(popt_profdb);
  free(opt_password);
  free(opt_cellar);
  free(opt_debug);
  talloc_free(mem_ctx);
  mem_ctx = nullptr;
  return 0;
}
