// The probe test shared by "add-if" and "patch-if".
#include "updater/engine/probed_action.h"

#include <errno.h>

#include "updater/engine/file_ops.h"
#include "updater/engine/update_log.h"

int PrepareProbe(const char* op, char** probe_path) {
  int e = fs_exists(*probe_path);
  if (e < 0) {
    if (errno == EXDEV) return UPD_ERR_UNEXPECTED;  // a link leading out; logged by the seam
    write_log("%s: unable to test for probe: %s, err: %d\n", op, *probe_path, errno);
    return UPD_ERR_READ;
  }
  if (e == 0) *probe_path = nullptr;
  return UPD_OK;
}
