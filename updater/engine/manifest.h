// Reading the manifest and the precomplete file into an ActionQueue.
#ifndef UPDATER_ENGINE_MANIFEST_H_
#define UPDATER_ENGINE_MANIFEST_H_

#include "updater/engine/action.h"
#include "updater/engine/file_ops.h"

// The whole file as one newly malloc'ed NUL-terminated text, or null after
// logging why, with errno telling the cause: EFBIG for a file larger than
// kMaxManifestSize, EILSEQ for one holding a NUL byte, EXDEV for a path
// leading out of the application directory. `path` is in the application
// directory.
char* GetManifestContents(const char* path);
// The same for the file `name` of a bound directory; log lines name `path`.
char* GetManifestContentsIn(BoundDir& dir, const char* name, const char* path);

// The update error code for a GetManifestContents failure with errno `err`:
// UPD_ERR_PARSE for a text refused as a manifest, UPD_ERR_UNEXPECTED for a
// path leading out of its directory, UPD_ERR_READ otherwise.
int ManifestReadFailure(int err);

// Puts the removals listed in "precomplete" (working directory) into the
// queue. A missing file is not an error but turns `channel_change` off; one
// that is there but cannot be read fails with UPD_ERR_READ.
int AddPreCompleteActions(ActionQueue* queue, bool& channel_change);

// Turns every line of a manifest text into actions appended to `queue`,
// tokenising the text in place; the actions point into it, so it must
// outlive them. `channel_change` may be turned off on the way.
int ParseManifest(char* text, ActionQueue* queue, bool& channel_change);

#endif  // UPDATER_ENGINE_MANIFEST_H_
