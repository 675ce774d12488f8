// The "snaplabel" VFS module of the file server: answers every shadow-copy
// enumeration with the same three "@GMT-" labels.
#include <errno.h>
#include <stdio.h>
#include <talloc.h>

#include "dunlin/dunlin.h"

namespace {

constexpr uint32_t kNumCopies = 3;

int test_get_shadow_copy_data(vfs_handle_struct*, files_struct*,
                              struct shadow_copy_data* shadow_copy_data, bool labels) {
  if (!labels) {
    shadow_copy_data->num_volumes = kNumCopies;
    shadow_copy_data->labels = nullptr;
    return 0;
  }
  auto* array = static_cast<SHADOW_COPY_LABEL*>(_talloc_zero_array(
      shadow_copy_data, sizeof(SHADOW_COPY_LABEL), kNumCopies, "SHADOW_COPY_LABEL"));
  if (array == nullptr) {
    // Three copies without their labels would send the caller into a null array.
    shadow_copy_data->num_volumes = 0;
    shadow_copy_data->labels = nullptr;
    errno = ENOMEM;
    return -1;
  }
  for (uint32_t i = 0; i < kNumCopies; ++i) {
    snprintf(array[i], sizeof(SHADOW_COPY_LABEL), "@GMT-2003.08.05-12.%02u.00", i);
  }
  shadow_copy_data->num_volumes = kNumCopies;
  shadow_copy_data->labels = array;
  return 0;
}

const vfs_fn_pointers vfs_test_shadow_copy_fns = [] {
  vfs_fn_pointers fns{};
  fns.get_shadow_copy_data_fn = test_get_shadow_copy_data;
  return fns;
}();

}  // namespace

extern "C" NTSTATUS dunlin_init_module(void) {
  return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "snaplabel", &vfs_test_shadow_copy_fns);
}
