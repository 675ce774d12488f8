// The update format as the updater reads it and the vendor tools write it:
// the names of its files and items, the manifest's keywords and lines, the
// rule every manifest path must pass and the limits that follow from it.
#ifndef UPDATER_FORMAT_UPDATE_FORMAT_H_
#define UPDATER_FORMAT_UPDATE_FORMAT_H_

#include <stddef.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "updater/common/update_errors.h"

// Files of the update directory.
constexpr char kUpdateArchiveFile[] = "update.var";
constexpr char kUpdateSignatureFile[] = "update.var.minisig";  // the archive's signature
constexpr char kManifestCopyFile[] = "update.manifest";  // where a manifest item is extracted to
constexpr char kChannelChangeFile[] = "channelchange";   // its existence asks for a channel change
constexpr char kLogFile[] = "update.log";
constexpr char kStatusFile[] = "update.status";
constexpr char kStatusNewFile[] = "update.status.new";  // written first, renamed over it
constexpr char kOutcomeFile[] = "update.outcome";
constexpr char kOutcomeNewFile[] = "update.outcome.new";  // written first, renamed over it
constexpr char kJournalFile[] = "update.journal";
// A patch item's work file is "<n>.patch" (n counts the run's patches).
constexpr char kPatchWorkSuffix[] = ".patch";

// Items of the update archive. The v2 manifest is tried first and is the only
// one with which the channel can change.
constexpr char kManifestItemV2[] = "updatev2.manifest";
constexpr char kManifestItemV1[] = "update.manifest";

// Removals that start a complete update; a file of the application directory
// that the update itself carries.
constexpr char kPrecompleteFile[] = "precomplete";

// A replaced or removed file lives on under its path followed by this suffix
// until the update is final.
constexpr char kBackupSuffix[] = ".vesk-backup";
constexpr size_t kBackupSuffixLength = sizeof(kBackupSuffix) - 1;

// The longest path a manifest may name: its backup name, formatted into a
// kMaxPath buffer, still fits with the terminating NUL.
constexpr size_t kMaxManifestPathLength = kMaxPath - 1 - kBackupSuffixLength;

// Keywords of the manifest and of the precomplete file.
namespace manifest_keyword {
constexpr char kType[] = "type";  // first line only: "complete" or anything else
constexpr char kAdd[] = "add";
constexpr char kAddIf[] = "add-if";
constexpr char kAddCc[] = "add-cc";
constexpr char kAddLink[] = "add-link";  // a symbolic link: target, then path
constexpr char kPatch[] = "patch";
constexpr char kPatchIf[] = "patch-if";
// "patch" and "patch-if" for a patch that may be VBREFS10: an updater that
// predates that format does not know the keyword and refuses the manifest
// before anything changes.
constexpr char kPatchRefs[] = "patch-refs";
constexpr char kPatchRefsIf[] = "patch-refs-if";
constexpr char kRemove[] = "remove";
constexpr char kRemoveCc[] = "remove-cc";  // precomplete only
constexpr char kRmdir[] = "rmdir";
constexpr char kRmrfdir[] = "rmrfdir";
}  // namespace manifest_keyword

// Values of the "type" line.
constexpr char kUpdateTypeComplete[] = "complete";
constexpr char kUpdateTypePartial[] = "partial";

// Why a manifest path is refused, in the order the rule tests.
enum class PathFault {
  kNone,
  kEmpty,            // nothing between the quotes
  kUnquotable,       // a double quote, CR, LF or NUL: it cannot stand in a manifest line
  kAbsolute,         // begins with "/"
  kNoTrailingSlash,  // a directory path must end in "/"
  kDotDot,           // two dots in a row anywhere
  kBackupName,       // a part of it ends in kBackupSuffix: the updater's own files
  kTooLong,          // longer than kMaxManifestPathLength (a directory without its "/")
};

// The rule every path of a manifest passes, for `path` as it stands between
// the quotes (a directory path with its trailing "/"). Nothing else is
// refused: parts of one dot and doubled slashes are fine.
PathFault ManifestPathFault(std::string_view path, bool is_dir);

// The updater's words for a fault ("path must be relative"), as its log shows
// them; "" for kNone.
const char* PathFaultText(PathFault fault);

// Whether `path` stays beneath the directory it is taken relative to: it is
// not absolute and holds no "..". What every writer of relative paths (the
// archive's extraction, the journal's recovery) asks of a name.
bool PathStaysBeneath(std::string_view path);

// Appends one manifest line: the keyword, then each argument in double
// quotes, one blank before each, and "\n". False, with nothing appended, when
// an argument cannot stand between quotes (empty, or holding a double quote,
// CR, LF or NUL).
bool AppendManifestLine(std::string* text, const char* keyword,
                        std::initializer_list<std::string_view> args);

#endif  // UPDATER_FORMAT_UPDATE_FORMAT_H_
