// The vendor's signature on update.var: required when a public key file
// stands beside the updater program, checked over the very descriptor the
// archive is then read through.
#ifndef UPDATER_ENGINE_UPDATE_SIGNATURE_H_
#define UPDATER_ENGINE_UPDATE_SIGNATURE_H_

// Opens update.var into *fd, through the update directory's seam: a link
// in its place is not followed. When "<program>.pub" exists beside the updater
// program (symbolic links to it followed), update.var.minisig must be in the
// update directory and verify with that key; otherwise UPD_ERR_SIGNATURE and
// *fd stays -1. Without the key file the run is unsigned: the log says so,
// and a missing update.var leaves *fd -1 with UPD_OK, for the caller to
// report when it needs the archive.
int OpenSignedUpdate(int* fd);

#endif  // UPDATER_ENGINE_UPDATE_SIGNATURE_H_
