// Parser callbacks of flowprobe: the dump set prints every element; the
// cellar set gathers rows and writes each finished row to the store.
#include "callbacks.h"

#include <inttypes.h>
#include <stdio.h>

// Turns the parser's events either into printed lines or into store writes. The dump callbacks
// keep no state and ignore their private pointer. The cellar callbacks for markers and properties
// share a cellar_output_ctx: a start marker opens a row, properties are added to it, and the next
// marker of whatever kind writes it out before being handled itself. The folder-id stack in that
// context decides the parent of a new folder or message, so events have to arrive in stream order.
static void print_namedprop(const char* lead, uint32_t proptag, const struct MAPINAMEID& nameid) {
  TALLOC_CTX* mem_ctx = talloc_init("process_namedprop");
  printf("%sNamed Property: 0x%08x has GUID %s and ", lead, proptag,
         GUID_string(mem_ctx, &nameid.lpguid));
  // ulKind tells which union member is valid. Any other kind adds nothing, not even a newline, so
  // the next output continues this line.
  if (nameid.ulKind == MNID_ID) {
    printf("dispId 0x%08x\n", nameid.kind.lid);
  } else if (nameid.ulKind == MNID_STRING) {
    printf("name %s\n", nameid.kind.lpwstr.Name ? nameid.kind.lpwstr.Name : "");
  }
  talloc_free(mem_ctx);
}

MAPISTATUS dump_marker(uint32_t marker, void*) {
  printf("Marker: %s (0x%08x)\n", get_proptag_name(marker), marker);
  return MAPI_E_SUCCESS;
}

MAPISTATUS dump_delprop(uint32_t proptag, void*) {
  printf("DelProps: 0x%08x (%s)\n", proptag, get_proptag_name(proptag));
  return MAPI_E_SUCCESS;
}

MAPISTATUS dump_namedprop(uint32_t proptag, struct MAPINAMEID nameid, void*) {
  print_namedprop("", proptag, nameid);
  return MAPI_E_SUCCESS;
}

MAPISTATUS dump_property(struct SPropValue prop, void*) {
  mapidump_SPropValue(prop, "\t");
  return MAPI_E_SUCCESS;
}

// Puts fid in front of the stack, starting a stack (with its sentinel) when
// there is none.
static void push_fid(struct cellar_output_ctx* ctx, uint64_t fid) {
  if (ctx->parent_fids == nullptr)
    ctx->parent_fids = talloc_zero(ctx->mstore_ctx, struct parent_fid);
  struct parent_fid* e = talloc_zero(ctx->mstore_ctx, struct parent_fid);
  if (e == nullptr || ctx->parent_fids == nullptr) return;
  e->fid = fid;
  e->next = ctx->parent_fids;
  ctx->parent_fids->prev = e;
  ctx->parent_fids = e;
}

// A lone sentinel counts as empty. This is asked before an entry is read as a parent or taken off,
// so the sentinel is neither used as a folder nor popped.
static bool stack_has_folder(const struct cellar_output_ctx* ctx) {
  return ctx->parent_fids != nullptr && ctx->parent_fids->next != nullptr;
}

// Writes the pending row: the top folder's properties, a new folder below
// the innermost open folder (which then becomes the innermost), or a message
// in the innermost folder. The row is cleared so it is written only once.
static void hand_over_row(struct cellar_output_ctx* ctx) {
  uint64_t parent = stack_has_folder(ctx) ? ctx->parent_fids->fid : ctx->root_fid;
  enum cellar_error ret;
  const char* what;
  // current_id starts as root_fid and is zeroed after every row. So only the first row, or one
  // opened by PidTagStartTopFld, sets the root's properties; later rows create something new.
  if (ctx->current_id == ctx->root_fid) {
    what = "top folder";
    ret = cellar_folder_set_properties(ctx->mstore_ctx, ctx->cellar_context_id, ctx->root_fid,
                                       ctx->proplist);
  } else if (ctx->current_output_type == 1) {
    what = "folder";
    uint64_t fid = 0;
    ret =
        cellar_folder_create(ctx->mstore_ctx, ctx->cellar_context_id, parent, ctx->proplist, &fid);
    // Pushed even after a failure (as fid 0) so that the folder's end marker
    // takes off its own entry and its content cannot land in the parent.
    push_fid(ctx, ret == CELLAR_SUCCESS ? fid : 0);
  } else {
    what = "message";
    uint64_t mid = 0;
    ret =
        cellar_message_create(ctx->mstore_ctx, ctx->cellar_context_id, parent, ctx->proplist, &mid);
  }
  if (ret != CELLAR_SUCCESS)
    fprintf(stderr, "cellar_marker: writing the %s failed: %s\n", what, cellar_errstr(ret));
  // The row is not freed here; it is a talloc child of mstore_ctx and lives as long as that does.
  ctx->proplist = nullptr;
  ctx->current_id = 0;
}

// A row is complete once the next marker arrives, so it is written before that marker changes any
// state. With StartTopFld, StartSubFld, StartMessage, EndMessage, the second marker writes the
// root's properties, the third creates the folder and pushes its id, and the fourth creates the
// message below that id.
MAPISTATUS cellar_marker(uint32_t marker, void* priv) {
  struct cellar_output_ctx* ctx = static_cast<struct cellar_output_ctx*>(priv);
  if (ctx->proplist != nullptr) {
    printf("parent_fids: ");
    // Innermost folder first, without the sentinel. A folder about to be created is not listed
    // yet, because its id is pushed only by hand_over_row.
    for (struct parent_fid* e = ctx->parent_fids; e != nullptr && e->next != nullptr; e = e->next)
      printf("0x%016" PRIx64 ",", e->fid);
    printf("\n");
    hand_over_row(ctx);
  }
  switch (marker) {
    case PidTagStartTopFld: {
      struct parent_fid* entry = talloc_zero(ctx->mstore_ctx, struct parent_fid);
      ctx->proplist = talloc_zero(ctx->mstore_ctx, struct SRow);
      struct SPropValue prop;
      // Id and type are added here and not taken from the stream, so the root's row begins with
      // them even when no property follows.
      prop.ulPropTag = PidTagFolderId;
      prop.dwAlignPad = 0;
      prop.value.d = ctx->root_fid;
      SRow_addprop(ctx->proplist, prop);
      prop.ulPropTag = PidTagFolderType;
      prop.value.l = 1;  // generic folder
      SRow_addprop(ctx->proplist, prop);
      // Makes hand_over_row set the root's properties and not create a folder. That path pushes
      // nothing, so the root's entry goes on a fresh stack right here.
      ctx->current_id = ctx->root_fid;
      ctx->parent_fids = talloc_zero(ctx->mstore_ctx, struct parent_fid);
      if (entry != nullptr && ctx->parent_fids != nullptr) {
        entry->fid = ctx->current_id;
        entry->next = ctx->parent_fids;
        ctx->parent_fids->prev = entry;
        ctx->parent_fids = entry;
      }
      ctx->current_output_type = 1;
      break;
    }
    // Nothing is pushed yet: the new folder's id is known only after the store has created it, at
    // the next marker.
    case PidTagStartSubFld:
      ctx->proplist = talloc_zero(ctx->mstore_ctx, struct SRow);
      ctx->current_output_type = 1;
      break;
    case PidTagStartMessage:
      ctx->proplist = talloc_zero(ctx->mstore_ctx, struct SRow);
      ctx->current_output_type = 2;
      break;
    case PidTagEndFolder:
      // The pending row has been written by now, so a folder without content is created, pushed
      // and popped within this one call.
      if (stack_has_folder(ctx)) {
        ctx->parent_fids = ctx->parent_fids->next;
        ctx->parent_fids->prev = nullptr;
      } else {
        fprintf(stderr, "cellar_marker: PidTagEndFolder without an open folder, ignored\n");
      }
      break;
    // These open no row, although the pending one was closed above. Properties after them are
    // dropped by cellar_property until another folder or message starts.
    case PidTagNewAttach:
    case PidTagStartEmbed:
    case PidTagEndEmbed:
    case PidTagStartRecip:
    case PidTagEndToRecip:
    case PidTagEndMessage:
    case PidTagEndAttach:
    case PidTagStartFAIMsg:
      break;
    default:
      printf("***unhandled *** TODO: Marker: %s (0x%08x)\n", get_proptag_name(marker), marker);
      break;
  }
  return MAPI_E_SUCCESS;
}

MAPISTATUS cellar_delprop(uint32_t proptag, void*) {
  printf("TODO: DelProps: 0x%08x (%s)\n", proptag, get_proptag_name(proptag));
  return MAPI_E_SUCCESS;
}

MAPISTATUS cellar_namedprop(uint32_t proptag, struct MAPINAMEID nameid, void*) {
  print_namedprop("TODO: ", proptag, nameid);
  return MAPI_E_SUCCESS;
}

MAPISTATUS cellar_property(struct SPropValue prop, void* priv) {
  struct cellar_output_ctx* ctx = static_cast<struct cellar_output_ctx*>(priv);
  if (ctx->proplist == nullptr) {
    fprintf(stderr, "cellar_property: %s (0x%08x) outside any folder or message, ignored\n",
            get_proptag_name(prop.ulPropTag), prop.ulPropTag);
    // The callbacks return success in every case, so a dropped property or a failed write is told
    // on standard error and not through the status.
    return MAPI_E_SUCCESS;
  }
  SRow_addprop(ctx->proplist, prop);
  return MAPI_E_SUCCESS;
}
