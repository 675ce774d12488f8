// Local mailbox store shared by the libquire and cellar stand-ins: folders are
// directories, properties live in text files (format in platform/quire/README.md).
#ifndef VESK_PLATFORM_MAILSTORE_MAILSTORE_H
#define VESK_PLATFORM_MAILSTORE_MAILSTORE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace mailstore {

// Property types (low 16 bits of a tag).
enum : uint16_t {
  kPtShort = 0x0002,
  kPtLong = 0x0003,
  kPtFloat = 0x0004,
  kPtDouble = 0x0005,
  kPtCurrency = 0x0006,
  kPtAppTime = 0x0007,
  kPtError = 0x000a,
  kPtBoolean = 0x000b,
  kPtI8 = 0x0014,
  kPtString8 = 0x001e,
  kPtUnicode = 0x001f,
  kPtSysTime = 0x0040,
  kPtClsid = 0x0048,
  kPtSvrEid = 0x00fb,
  kPtBinary = 0x0102,
  kPtMvFlag = 0x1000,
};

// Size of a fixed-size value of a (single-valued) type in a FastTransfer
// stream, 0 for variable-size types, -1 for unknown types.
int FixedSize(uint16_t type);
// True for types this store and the stream code know, single or multi-valued.
bool KnownType(uint16_t type);

struct Value {
  uint64_t u = 0;     // integers, booleans, times, currency
  double f = 0;       // floating types
  std::string bytes;  // strings (UTF-8), binary, CLSID (16 wire bytes)
};

struct Prop {
  uint32_t tag = 0;  // for named properties the id half is assigned per stream
  bool named = false;
  GUID guid{};
  uint8_t kind = 0;  // 0 = numeric id (lid), 1 = name
  uint32_t lid = 0;
  std::string name;
  std::vector<Value> values;  // exactly one for single-valued types
};

using PropList = std::vector<Prop>;

// Parses a property file; on failure false and err holds "line N: cause".
bool ParseProps(const std::string& text, PropList* out, std::string* err);
bool ReadPropsFile(const std::string& path, PropList* out, std::string* err);
// One line per property, in the format ParseProps reads.
std::string FormatProps(const PropList& props);

// File names inside a folder directory.
extern const char kFolderPropsFile[];  // "folder.props"
extern const char kMessageSuffix[];    // ".msg"

// Names of the subfolder directories and message files of a folder, sorted.
bool ListFolder(const std::string& dir, std::vector<std::string>* subfolders,
                std::vector<std::string>* messages, std::string* err);
// Number of message files, or -1 when the directory cannot be read.
long CountMessages(const std::string& dir);
// Stable 64-bit folder identifier for a path relative to the mailbox root.
uint64_t FolderIdForPath(const std::string& relpath);

}  // namespace mailstore

#endif
