// Interim DoUpdate: opens the update archive and reports what it can honestly
// claim. Until manifest processing is built, an update that opens is not
// applied and is recorded as failed.
#include "updater/engine/do_update.h"

#include <stdio.h>

#include "updater/archive/package_reader.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_log.h"
#include "updater/progress/progress_ui.h"

void DoUpdate() {
  char path[kMaxPath];
  snprintf(path, sizeof(path), "%s/update.var", update_dir);
  int rv = gArchiveReader.Open(path);
  if (rv == UPD_OK) {
    write_log("DoUpdate: manifest processing is not available in this build\n");
    rv = UPD_ERR_UNEXPECTED;
    gArchiveReader.Close();
  }
  store_status(rv);
  write_log("calling QuitProgressUI\n");
  QuitProgressUI();
}
