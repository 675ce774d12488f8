// FastTransfer stream production from the local mailbox store.
#ifndef VESK_PLATFORM_QUIRE_FXSTREAM_H
#define VESK_PLATFORM_QUIRE_FXSTREAM_H

#include <stddef.h>

#include <string>
#include <vector>

#include "mailstore/mailstore.h"

namespace quire {

struct FolderNode {
  mailstore::PropList props;
  std::vector<mailstore::PropList> messages;
  std::vector<FolderNode> subfolders;
};

// Reads the folder at dir (and its subfolders when recurse); a folder without
// a display name gets display_name.
bool LoadFolderTree(const std::string& dir, const std::string& display_name, bool recurse,
                    FolderNode* out, std::string* err);

struct FxStream {
  std::string bytes;
  std::vector<size_t> step_offsets;  // where each folder or message starts
};

// Serialises a folder copy: StartTopFld, the folder's properties, its
// messages, its subfolders (when copy_subfolders), EndFolder. Strings go out
// as UTF-16LE.
void WriteFolderCopyStream(const FolderNode& top, bool copy_subfolders, FxStream* out);

}  // namespace quire

#endif
