// URLs of a release feed: resolving the links a feed holds against the feed's
// own URL, and telling whether two URLs name the same server.
#ifndef UPDATER_FETCH_URL_H_
#define UPDATER_FETCH_URL_H_

#include <string>

namespace vfetch {

// Resolves `ref`, absolute or relative as in a web page, against the absolute
// `base`. Only http and https URLs are accepted; false with *error saying why.
bool ResolveUrl(const std::string& base, const std::string& ref, std::string* out,
                std::string* error);

// True when both are http(s) URLs with the same scheme, host and port (a
// missing port counts as the scheme's default one).
bool SameServer(const std::string& a, const std::string& b);

// The URL of the signature that stands beside the file `url` names: its path
// with ".minisig" appended, any query kept.
bool SignatureUrl(const std::string& url, std::string* out, std::string* error);

// The last part of the URL's path, decoded ("complete.var"); empty when the
// path ends in "/".
std::string UrlFileName(const std::string& url);

// The URL without user name and password, for messages.
std::string UrlForMessages(const std::string& url);

}  // namespace vfetch

#endif  // UPDATER_FETCH_URL_H_
