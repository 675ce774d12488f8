// Release stamps (trusted comments of published files) and version order.
#include "updater/signature/release_stamp.h"

#include <string.h>

namespace signature {

// Builds, parses and checks the one-line stamp carried in a signature's trusted comment, and
// orders version numbers. Verification checks the signature first, then parses the signed comment,
// then compares it with the stamp the caller expects. The parser leans on the field validators,
// and the version comparison walks both strings through one component reader. No state is kept
// between calls.
const char kKindComplete[] = "complete";
const char kKindPartial[] = "partial";
const char kKindFeed[] = "feed";

namespace {

// Blanks are refused, which the stamp format needs: a blank ends a field there, so no accepted
// name can spill into the next one.
bool NameChars(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max || s[0] == '.') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The next component of a version from `pos` without its leading zeros; empty
// (meaning 0) past the end.
// The component of `v` that starts at *pos, without its leading zeros, as a
// range of `v` (an empty one past the end); *pos moves past its dot. Nothing
// is allocated: versions are compared n log n times when a feed is sorted.
void Component(const std::string& v, size_t* pos, const char** begin, size_t* size) {
  if (*pos > v.size()) {
    *begin = v.data() + v.size();
    *size = 0;
    return;
  }
  const void* dot = memchr(v.data() + *pos, '.', v.size() - *pos);
  size_t end = dot ? size_t(static_cast<const char*>(dot) - v.data()) : v.size();
  // A component of only zeros shrinks to an empty range, the same result as a component past the
  // end.
  size_t start = *pos;
  while (start < end && v[start] == '0') ++start;
  *begin = v.data() + start;
  *size = end - start;
  *pos = end + 1;
}

}  // namespace

bool ValidAppId(const std::string& app) { return NameChars(app, 64) && app[0] != '-'; }

bool ValidFileName(const std::string& name) { return NameChars(name, 128); }

bool ValidVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  // True only right after a digit, so a dot at the start, a doubled dot and a dot at the end all
  // fail.
  bool digit_before = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

int CompareVersions(const std::string& a, const std::string& b) {
  size_t pa = 0, pb = 0;
  // After its last component a position sits at size + 1, so the loop runs until both strings are
  // used up. For "1.2" and "1.2.0" the third round compares two empty ranges and the result is 0.
  while (pa <= a.size() || pb <= b.size()) {
    const char *ca, *cb;
    size_t na, nb;
    Component(a, &pa, &ca, &na);
    Component(b, &pb, &cb, &nb);
    // Without leading zeros the longer component is the larger number: "9" against "10" has sizes
    // 1 and 2, hence -1. Nothing is converted to an integer, so long components cannot overflow.
    if (na != nb) return na < nb ? -1 : 1;
    int c = memcmp(ca, cb, na);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool VerifyReleaseFile(const PublicKey& key, const Signature& sig, int fd, const ReleaseStamp& want,
                       std::string* error) {
  if (!VerifyFd(key, sig, fd, error)) return false;
  ReleaseStamp got;
  if (!ParseReleaseStamp(sig.trusted_comment, &got, error)) return false;
  if (FormatReleaseStamp(got) != FormatReleaseStamp(want)) {
    *error = "its signature says \"" + sig.trusted_comment + "\", expected \"" +
             FormatReleaseStamp(want) + "\"";
    return false;
  }
  return true;
}

std::string FormatReleaseStamp(const ReleaseStamp& s) {
  return "vesk app=" + s.app + " version=" + s.version + " from=" + s.from + " kind=" + s.kind +
         " file=" + s.file;
}

bool ParseReleaseStamp(const std::string& comment, ReleaseStamp* stamp, std::string* error) {
  static const char* const kKeys[] = {"app", "version", "from", "kind", "file"};
  const char kHead[] = "vesk ";
  if (comment.compare(0, strlen(kHead), kHead) != 0) {
    *error = "the trusted comment is not a vesk release stamp";
    return false;
  }
  std::string values[5];
  size_t pos = strlen(kHead);
  for (int i = 0; i < 5; ++i) {
    std::string key = std::string(kKeys[i]) + "=";
    if (comment.compare(pos, key.size(), key) != 0) {
      *error = "the release stamp lacks \"" + key + "\" in its place";
      return false;
    }
    pos += key.size();
    // The last field takes the rest of the comment, so trailing text such as " extra=1" lands in
    // the file name and fails ValidFileName.
    size_t end = i < 4 ? comment.find(' ', pos) : comment.size();
    if (end == std::string::npos) {
      *error = "the release stamp ends early";
      return false;
    }
    values[i] = comment.substr(pos, end - pos);
    pos = end + 1;
  }
  // Filled by position: kKeys, the struct's members and FormatReleaseStamp must keep the same
  // order.
  ReleaseStamp s{values[0], values[1], values[2], values[3], values[4]};
  bool partial = s.kind == kKindPartial;
  if (!ValidAppId(s.app) || !ValidVersion(s.version) || !ValidFileName(s.file) ||
      (s.kind != kKindComplete && !partial && s.kind != kKindFeed) ||
      (partial ? !ValidVersion(s.from) : !s.from.empty())) {
    *error = "the release stamp has an invalid field: " + comment;
    return false;
  }
  *stamp = s;
  return true;
}

}  // namespace signature
