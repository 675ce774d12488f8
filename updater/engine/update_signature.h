// The vendor's signature on update.var: required when a public key file
// stands beside the updater program, checked over the very descriptor the
// archive is then read through.
#ifndef UPDATER_ENGINE_UPDATE_SIGNATURE_H_
#define UPDATER_ENGINE_UPDATE_SIGNATURE_H_

// Opens update.var into *fd, through the update directory's seam: a link
// in its place is not followed. When anything stands at "<program>.pub"
// beside the updater program (symbolic links to a key followed), it must be a
// readable file of one or more public keys, and update.var.minisig must be in
// the update directory and verify with the keys they allow: the release keys
// of the key chain "update.keys" beside update.var (walked from those root
// keys), or without a chain the keys of the file themselves. Otherwise
// UPD_ERR_SIGNATURE and *fd stays -1. Those files are opened without blocking,
// only as regular files and never through a link in the update directory.
// Without the key file the run is unsigned: the log says so, and a missing
// update.var leaves *fd -1 with UPD_OK, for the caller to report when it
// needs the archive.
int OpenSignedUpdate(int* fd);

#endif  // UPDATER_ENGINE_UPDATE_SIGNATURE_H_
