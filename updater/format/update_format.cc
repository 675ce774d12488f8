// The manifest path rule, its wording, and the manifest line writer.
#include "updater/format/update_format.h"

namespace {

// Decides which paths a manifest may hold and writes manifest lines. ManifestPathFault reports the
// first rule a path breaks, and PathFaultText turns that into words. AppendManifestLine shares its
// test for unquotable characters but leaves the other path rules to its caller. Nothing here keeps
// state between calls.
constexpr std::string_view kSuffix(kBackupSuffix, kBackupSuffixLength);

bool Unquotable(std::string_view text) {
  // The explicit length 4 keeps the NUL in the set; a plain C string would end before it.
  return text.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos;
}

// Whether a part of `path` (between slashes) ends in the backup suffix: an
// action on such a file would collide with the backup of another path.
bool NamesABackup(std::string_view path) {
  size_t start = 0;
  // An end at path.size() sets `start` one past it, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // The size test comes first because the subtraction would wrap for a part shorter than the
    // suffix.
    if (part.size() >= kSuffix.size() && part.substr(part.size() - kSuffix.size()) == kSuffix)
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The order matters: the empty test makes path[0] and back() valid, and a path with several faults
// reports the earliest.
PathFault ManifestPathFault(std::string_view path, bool is_dir) {
  if (path.empty()) return PathFault::kEmpty;
  if (Unquotable(path)) return PathFault::kUnquotable;
  if (path[0] == '/') return PathFault::kAbsolute;
  if (is_dir) {
    if (path.back() != '/') return PathFault::kNoTrailingSlash;
    // The length limit then applies without the slash, so a directory may take 4083 bytes plus
    // "/".
    path.remove_suffix(1);
  }
  // Matches the two characters anywhere, so "a..b" is refused as well.
  if (path.find("..") != std::string_view::npos) return PathFault::kDotDot;
  if (NamesABackup(path)) return PathFault::kBackupName;
  if (path.size() > kMaxManifestPathLength) return PathFault::kTooLong;
  return PathFault::kNone;
}

const char* PathFaultText(PathFault fault) {
  // 4083 is 4096 less 1 for the NUL and 12 for the suffix.
  static_assert(kMaxManifestPathLength == 4083, "the wording below names the limit");
  static_assert(kSuffix == ".vesk-backup", "the wording below names the suffix");
  switch (fault) {
    case PathFault::kNone:
      return "";
    case PathFault::kEmpty:
      return "unable to determine path";
    case PathFault::kUnquotable:
      return "paths must not contain a double quote or a line break";
    case PathFault::kAbsolute:
      return "path must be relative";
    case PathFault::kNoTrailingSlash:
      return "directory paths must have a trailing forward slash";
    case PathFault::kDotDot:
      return "paths must not contain '..'";
    case PathFault::kBackupName:
      return "paths must not end in .vesk-backup";
    case PathFault::kTooLong:
      return "paths must not be longer than 4083 bytes";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown path fault";
}

bool PathStaysBeneath(std::string_view path) {
  return (path.empty() || path[0] != '/') && path.find("..") == std::string_view::npos;
}

bool AppendManifestLine(std::string* text, const char* keyword,
                        std::initializer_list<std::string_view> args) {
  // Every argument is checked before the first append, so a refusal leaves *text untouched.
  for (std::string_view arg : args)
    if (arg.empty() || Unquotable(arg)) return false;
  text->append(keyword);
  for (std::string_view arg : args) {
    text->append(" \"");
    text->append(arg);
    text->push_back('"');
  }
  text->push_back('\n');
  return true;
}
