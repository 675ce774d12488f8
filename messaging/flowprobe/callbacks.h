// The two callback sets of flowprobe's stream parser: printing every element,
// or gathering folder and message rows for the cellar store.
#ifndef VESK_MESSAGING_FLOWPROBE_CALLBACKS_H
#define VESK_MESSAGING_FLOWPROBE_CALLBACKS_H

#include <stdint.h>

#include "cellar/cellar.h"
#include "quire/quire.h"

// One entry of the folder-id stack, innermost in front; the list ends in a
// sentinel whose fid is 0.
struct parent_fid {
  struct parent_fid* prev;
  struct parent_fid* next;
  uint64_t fid;
};

struct cellar_output_ctx {
  struct cellar_context* mstore_ctx;
  uint32_t cellar_context_id;
  uint64_t root_fid;
  void* root_folder;
  struct parent_fid* parent_fids;
  uint64_t current_id;
  uint8_t current_output_type;  // 1 folder, 2 message
  struct SRow* proplist;        // pending row, null when none
};

MAPISTATUS dump_marker(uint32_t marker, void* priv);
MAPISTATUS dump_delprop(uint32_t proptag, void* priv);
MAPISTATUS dump_namedprop(uint32_t proptag, struct MAPINAMEID nameid, void* priv);
MAPISTATUS dump_property(struct SPropValue prop, void* priv);

MAPISTATUS cellar_marker(uint32_t marker, void* priv);
MAPISTATUS cellar_delprop(uint32_t proptag, void* priv);
MAPISTATUS cellar_namedprop(uint32_t proptag, struct MAPINAMEID nameid, void* priv);
MAPISTATUS cellar_property(struct SPropValue prop, void* priv);

#endif
