// The "pc_test" counter backend of the file server: tallies every SMB command
// per command code, sub-command and ioctl code, and writes the tallies to the
// debug log every count_mod ended requests.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "dunlin/dunlin.h"

namespace {

// Collects command tallies in two stages. While a request runs, its record's context holds a list
// of counters, and the setters write into the front one; starting a request makes the first
// counter, and adding a command puts another in front. When the request ends, the list is merged
// into g_list, a process-wide table of lists indexed by command code, and a periodic dump prints
// and empties that table. Each counter sits on one list at a time and is either moved or freed.
// Handlers given a record without a context do nothing, except the one that starts it.
struct perfcount_test_identity {
  uid_t uid;
  char* user;
  char* domain;
};

struct perfcount_test_counter {
  int op;
  int sub_op;
  int ioctl;
  uint64_t bytes_in;
  uint64_t bytes_out;
  int count;
  perfcount_test_counter* next;
  perfcount_test_counter* prev;
};

struct perfcount_test_context {
  perfcount_test_identity* id;
  perfcount_test_counter* ops;  // front: the current counter
};

// Per server process; the server calls a process's handlers one at a time.
perfcount_test_counter* g_list[256];
int count = 0;      // request ends seen
int count_mod = 0;  // dump interval, re-read at every request end
// The configured interval last found below 1, so that it is reported once.
bool g_bad_interval_seen = false;
// Meaningful only while g_bad_interval_seen is true, so the initial 0 is not mistaken for an
// interval already reported.
int g_bad_interval = 0;

// Indexed by sub-command, so 1 is "trans:create". The nine entries belong to the upper bound 8 in
// smb_subop_name; change both together.
const char* const trans_subop_table[] = {
    "unknown",       "trans:create", "trans:ioctl",     "trans:set sd",    "trans:change notify",
    "trans: rename", "trans:get sd", "trans:get quota", "trans:set quota",
};

const char* const trans2_subop_table[] = {
    "trans2:open",
    "trans2:find first",
    "trans2:find next",
    "trans2:q fsinfo",
    "trans2:set fsinfo",
    "trans2:q path info",
    "trans2:set pathinfo",
    "trans2:fs ctl",
    "trans2: io ctl",
    "trans2:find notify first",
    "trans2:find notify next",
    "trans2:mkdir",
    "trans2:sess setup",
    "trans2:get dfs referral",
    "trans2:report dfs inconsistent",
};

constexpr int kSmbTrans = 0x25;
constexpr int kSmbTrans2 = 0x32;

// c must not be on a list, because its old links are overwritten without being followed.
void perfcount_test_list_add_front(perfcount_test_counter** list, perfcount_test_counter* c) {
  c->prev = nullptr;
  c->next = *list;
  if (*list != nullptr) (*list)->prev = c;
  *list = c;
}

// c must be on *list: a counter without a predecessor is taken for the head, and *list moves on to
// its successor.
void perfcount_test_list_remove(perfcount_test_counter** list, perfcount_test_counter* c) {
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else {
    *list = c->next;
  }
  if (c->next != nullptr) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}

// -1 marks a field that nobody has set; a counter whose op is still -1 is dropped at the merge.
// count stays 0 until then.
perfcount_test_counter* perfcount_test_new_counter() {
  auto* c = static_cast<perfcount_test_counter*>(malloc_(sizeof(perfcount_test_counter)));
  if (c == nullptr) return nullptr;
  memset(c, 0, sizeof *c);
  c->op = -1;
  c->sub_op = -1;
  c->ioctl = -1;
  return c;
}

void perfcount_test_free_list(perfcount_test_counter** list) {
  while (*list != nullptr) {
    perfcount_test_counter* c = *list;
    perfcount_test_list_remove(list, c);
    free(c);
  }
}

// Null only for a record without a context, since a context is attached only once it holds at
// least one counter.
perfcount_test_counter* perfcount_test_current(smb_perfcount_data* pcd) {
  if (pcd->context == nullptr) return nullptr;
  return static_cast<perfcount_test_context*>(pcd->context)->ops;
}

const char* smb_subop_name(int op, int subop) {
  if (op == kSmbTrans && subop >= 0 && subop <= 8) return trans_subop_table[subop];
  if (op == kSmbTrans2 && subop >= 0 && subop <= 14) return trans2_subop_table[subop];
  return "unknown";
}

void perfcount_test_start(smb_perfcount_data* pcd) {
  if (pcd->context != nullptr) {
    DEBUG(0, ("perfcount_test_start - starting initialized context - %p\n", (void*)pcd));
    return;
  }
  auto* ctxt = static_cast<perfcount_test_context*>(malloc_(sizeof(perfcount_test_context)));
  if (ctxt == nullptr) return;
  memset(ctxt, 0, sizeof *ctxt);
  perfcount_test_counter* ctr = perfcount_test_new_counter();
  if (ctr == nullptr) {
    free(ctxt);
    return;
  }
  perfcount_test_list_add_front(&ctxt->ops, ctr);
  // Attached last, so a failed allocation leaves the record without a context instead of with an
  // empty one.
  pcd->context = ctxt;
}

// If the allocation fails, the previous counter stays in front and the setters that follow
// overwrite its values.
void perfcount_test_add(smb_perfcount_data* pcd) {
  if (pcd->context == nullptr) return;
  perfcount_test_counter* ctr = perfcount_test_new_counter();
  if (ctr == nullptr) return;
  perfcount_test_list_add_front(&static_cast<perfcount_test_context*>(pcd->context)->ops, ctr);
}

void perfcount_test_set_op(smb_perfcount_data* pcd, int op) {
  perfcount_test_counter* c = perfcount_test_current(pcd);
  if (c != nullptr) c->op = op;
}

void perfcount_test_set_subop(smb_perfcount_data* pcd, int subop) {
  perfcount_test_counter* c = perfcount_test_current(pcd);
  if (c != nullptr) c->sub_op = subop;
}

void perfcount_test_set_ioctl(smb_perfcount_data* pcd, int io_ctl) {
  perfcount_test_counter* c = perfcount_test_current(pcd);
  if (c != nullptr) c->ioctl = io_ctl;
}

void perfcount_test_set_msglen_in(smb_perfcount_data* pcd, uint64_t in_bytes) {
  perfcount_test_counter* c = perfcount_test_current(pcd);
  if (c != nullptr) c->bytes_in = in_bytes;
}

void perfcount_test_set_msglen_out(smb_perfcount_data* pcd, uint64_t out_bytes) {
  perfcount_test_counter* c = perfcount_test_current(pcd);
  if (c != nullptr) c->bytes_out = out_bytes;
}

// Builds the whole copy before attaching it, so a failed allocation leaves new_pcd unchanged.
// Pushing each copy to the front reverses the order: counters [2, 1] become [1, 2], and setters on
// the copy then reach the oldest command.
void perfcount_test_copy_context(smb_perfcount_data* pcd, smb_perfcount_data* new_pcd) {
  auto* ctxt = static_cast<perfcount_test_context*>(pcd->context);
  if (ctxt == nullptr) return;
  auto* new_ctxt = static_cast<perfcount_test_context*>(malloc_(sizeof(perfcount_test_context)));
  if (new_ctxt == nullptr) return;
  memset(new_ctxt, 0, sizeof *new_ctxt);
  // Only the pointer is copied, so both contexts refer to the same identity.
  new_ctxt->id = ctxt->id;
  for (perfcount_test_counter* c = ctxt->ops; c != nullptr; c = c->next) {
    auto* copy = static_cast<perfcount_test_counter*>(malloc_(sizeof(perfcount_test_counter)));
    if (copy == nullptr) {
      perfcount_test_free_list(&new_ctxt->ops);
      free(new_ctxt);
      return;
    }
    *copy = *c;
    // Also replaces the next and prev that the struct copy took over from the source's list.
    perfcount_test_list_add_front(&new_ctxt->ops, copy);
  }
  new_pcd->context = new_ctxt;
}

// Leaves both records as they are, so a context stays with the record that holds it and is merged
// when that one ends.
void perfcount_test_defer_op(smb_perfcount_data*, smb_perfcount_data*) {}

// Merges the request's counters into g_list; the context's list is empty
// afterwards.
void perfcount_test_add_counters(perfcount_test_context* ctxt) {
  while (ctxt->ops != nullptr) {
    perfcount_test_counter* c = ctxt->ops;
    perfcount_test_list_remove(&ctxt->ops, c);
    // Keeps the index within the 256 lists of g_list; an op that was never set, -1, is dropped
    // here too.
    if (c->op < 0 || c->op > 255) {
      // Not counted; nothing else refers to it once the context is gone.
      free(c);
      continue;
    }
    perfcount_test_counter* entry = g_list[c->op];
    // The raw values are the key, so sub_op 0 and sub_op -1 get separate entries although they
    // print alike.
    while (entry != nullptr && !(entry->sub_op == c->sub_op && entry->ioctl == c->ioctl)) {
      entry = entry->next;
    }
    if (entry != nullptr) {
      entry->bytes_in += c->bytes_in;
      entry->bytes_out += c->bytes_out;
      entry->count++;
      free(c);
    } else {
      // The counter itself becomes the table entry, so the merge needs no allocation that could
      // fail.
      c->count = 1;
      perfcount_test_list_add_front(&g_list[c->op], c);
    }
  }
}

void perfcount_test_dump_counter(perfcount_test_counter* ptc, int lvl) {
  DEBUG(lvl, ("OP: %s\n", smb_fn_name(ptc->op)));
  // Leaves the line out for 0 as well as for -1, the unset value.
  if (ptc->sub_op > 0) {
    DEBUG(lvl, ("SUBOP: %s\n", smb_subop_name(ptc->op, ptc->sub_op)));
  }
  if (ptc->ioctl > 0) {
    DEBUG(lvl, ("IOCTL: %d\n", ptc->ioctl));
  }
  DEBUG(lvl, ("Count: %d\n\n", ptc->count));
}

// Returns at least 1, so the caller can divide by it. The values 0, 0, -4, -4 on successive calls
// give two messages; a valid value in between makes the same bad one be reported again.
int perfcount_test_interval() {
  int configured = lp_parm_int(0, "pc_test", "count", 50);
  if (configured >= 1) {
    g_bad_interval_seen = false;
    return configured;
  }
  // A remainder by zero or by a negative interval has no sound meaning: every
  // request end dumps instead.
  if (!g_bad_interval_seen || g_bad_interval != configured) {
    DEBUG(0,
          ("perfcount_test_dump_counters - pc_test:count = %d is below 1, using 1\n", configured));
    g_bad_interval_seen = true;
    g_bad_interval = configured;
  }
  return 1;
}

void perfcount_test_dump_counters() {
  count_mod = perfcount_test_interval();
  // Taken before count goes up, so the very first end dumps: with 50, ends 1, 51 and 101 do.
  int r = count % count_mod;
  // Wraps to 0 instead of overflowing after INT_MAX request ends.
  count = count == INT_MAX ? 0 : count + 1;
  if (r != 0) return;
  DEBUG(0, ("#####  Dumping Performance Counters #####\n"));
  for (int op = 0; op < 256; ++op) {
    while (g_list[op] != nullptr) {
      perfcount_test_counter* entry = g_list[op];
      perfcount_test_dump_counter(entry, 0);
      perfcount_test_list_remove(&g_list[op], entry);
      free(entry);
    }
  }
}

void perfcount_test_end(smb_perfcount_data* pcd) {
  auto* ctxt = static_cast<perfcount_test_context*>(pcd->context);
  if (ctxt == nullptr) return;
  // Merged before the dump, so a request is part of the dump it triggers.
  perfcount_test_add_counters(ctxt);
  perfcount_test_dump_counters();
  pcd->context = nullptr;
  free(ctxt);
}

// Filled by position. Several neighbours share a signature, so two swapped entries would still
// compile.
smb_perfcount_handlers perfcount_test_handlers = {
    perfcount_test_start,          perfcount_test_add,
    perfcount_test_set_op,         perfcount_test_set_subop,
    perfcount_test_set_ioctl,      perfcount_test_set_msglen_in,
    perfcount_test_set_msglen_out, perfcount_test_copy_context,
    perfcount_test_defer_op,       perfcount_test_end,
};

}  // namespace

// C linkage keeps the symbol name unmangled, as a lookup by the plain name with dlsym needs.
extern "C" NTSTATUS dunlin_init_module(void) {
  return smb_register_perfcounter(SMB_PERFCOUNTER_INTERFACE_VERSION, "pc_test",
                                  &perfcount_test_handlers);
}
