// What a signed release file says about itself: the trusted comment that
// binds a published file to its application, version and from-version, and
// the ordering of version numbers. Shared by the tool that publishes
// releases and the client that fetches them.
#ifndef UPDATER_SIGNATURE_RELEASE_STAMP_H_
#define UPDATER_SIGNATURE_RELEASE_STAMP_H_

#include <string>

#include "updater/signature/minisign.h"

namespace signature {

// The trusted comment of every published file, in exactly this form:
//   vesk app=APP version=VERSION from=FROM kind=KIND file=FILE
// KIND is "complete", "partial" or "feed"; FROM is empty unless KIND is
// "partial"; FILE is the file's published name (the last part of its URL).
// For the feed, VERSION is the newest version it lists.
struct ReleaseStamp {
  std::string app;
  std::string version;
  std::string from;
  std::string kind;
  std::string file;
};

extern const char kKindComplete[];
extern const char kKindPartial[];
extern const char kKindFeed[];

std::string FormatReleaseStamp(const ReleaseStamp& stamp);
// Accepts only the exact form above with valid fields.
bool ParseReleaseStamp(const std::string& comment, ReleaseStamp* stamp, std::string* error);

// Checks the bytes of `fd` (from offset 0 to its end) against `sig` and
// `key`, and that the signature's trusted comment is exactly the stamp
// `want`: a valid signature on a file published for another place fails.
bool VerifyReleaseFile(const PublicKey& key, const Signature& sig, int fd, const ReleaseStamp& want,
                       std::string* error);

// Application ids: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with "." or "-".
bool ValidAppId(const std::string& app);
// Versions: dot-separated components of decimal digits ("3", "1.10.2"), at
// most 64 characters.
bool ValidVersion(const std::string& version);
// Orders valid versions component by component, numerically; a missing
// component counts as 0, so "1.2" and "1.2.0" are the same version. <0, 0, >0.
int CompareVersions(const std::string& a, const std::string& b);
// Published file names: 1 to 128 of A-Z a-z 0-9 . _ -, not starting with ".".
bool ValidFileName(const std::string& name);

}  // namespace signature

#endif  // UPDATER_SIGNATURE_RELEASE_STAMP_H_
