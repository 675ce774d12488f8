// URL handling through libcurl's own parser, so that what we compare is what
// libcurl will connect to.
#include "updater/fetch/url.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace vfetch {
namespace {

// Resolves, compares and rewrites URLs by their parts through libcurl's URL API. Each public
// function first runs its input through ParseWeb, which yields an owned handle only for http and
// https, then reads parts with GetPart. Functions that change a URL set one part on that handle
// and read the whole URL back. No state outlives a call, and the smart pointers free handles and
// strings on early returns.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Strings from curl_url_get belong to the caller and must go back through curl_free, not delete.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// False also when the URL lacks the part; *out is then left as it was.
bool GetPart(CURLU* u, CURLUPart part, unsigned flags, std::string* out) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return false;
  // Taken over before the copy, so the string is freed even if the assignment throws.
  std::unique_ptr<char, CurlFree> hold(raw);
  *out = raw;
  return true;
}

// Parses an absolute http(s) URL; null with *error set otherwise.
UrlHandle ParseWeb(const std::string& url, std::string* error) {
  UrlHandle u(curl_url());
  if (!u) {
    *error = "out of memory";
    return nullptr;
  }
  // Without a flag to guess or default the scheme, "feed.json" is an error instead of a host name.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    *error = "not a valid URL: \"" + url + "\" (" + curl_url_strerror(rc) + ")";
    return nullptr;
  }
  std::string scheme;
  if (!GetPart(u.get(), CURLUPART_SCHEME, 0, &scheme) || (scheme != "http" && scheme != "https")) {
    *error = "not an http or https URL: \"" + url + "\"";
    return nullptr;
  }
  return u;
}

}  // namespace

bool ResolveUrl(const std::string& base, const std::string& ref, std::string* out,
                std::string* error) {
  UrlHandle u = ParseWeb(base, error);
  if (!u) return false;
  // By URL rules an empty reference means the base itself; here it is refused.
  if (ref.empty()) {
    *error = "empty URL";
    return false;
  }
  // Setting a URL on a handle that already holds one resolves it against the old one.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0);
  if (rc != CURLUE_OK) {
    *error = "not a valid URL: \"" + ref + "\" (" + curl_url_strerror(rc) + ")";
    return false;
  }
  std::string scheme;
  // Tested again because an absolute `ref` brings its own scheme.
  if (!GetPart(u.get(), CURLUPART_SCHEME, 0, &scheme) || (scheme != "http" && scheme != "https")) {
    *error = "not an http or https URL: \"" + ref + "\"";
    return false;
  }
  if (!GetPart(u.get(), CURLUPART_URL, 0, out)) {
    *error = "cannot resolve \"" + ref + "\" against \"" + base + "\"";
    return false;
  }
  return true;
}

bool SameServer(const std::string& a, const std::string& b) {
  std::string ignored;
  UrlHandle ua = ParseWeb(a, &ignored), ub = ParseWeb(b, &ignored);
  if (!ua || !ub) return false;
  std::string sa, sb, ha, hb, pa, pb;
  if (!GetPart(ua.get(), CURLUPART_SCHEME, 0, &sa) ||
      !GetPart(ub.get(), CURLUPART_SCHEME, 0, &sb) || !GetPart(ua.get(), CURLUPART_HOST, 0, &ha) ||
      !GetPart(ub.get(), CURLUPART_HOST, 0, &hb) ||
      !GetPart(ua.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &pa) ||
      !GetPart(ub.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &pb))
    return false;
  return sa == sb && strcasecmp(ha.c_str(), hb.c_str()) == 0 && pa == pb;
}

bool SignatureUrl(const std::string& url, std::string* out, std::string* error) {
  UrlHandle u = ParseWeb(url, error);
  if (!u) return false;
  std::string path;
  if (!GetPart(u.get(), CURLUPART_PATH, 0, &path) || path.empty() || path.back() == '/') {
    *error = "the URL names no file: \"" + url + "\"";
    return false;
  }
  path += ".minisig";
  // The path was read undecoded, so its escapes go back unchanged.
  if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      !GetPart(u.get(), CURLUPART_URL, 0, out)) {
    *error = "cannot form the signature's URL from \"" + url + "\"";
    return false;
  }
  return true;
}

std::string UrlFileName(const std::string& url) {
  std::string ignored, path;
  UrlHandle u = ParseWeb(url, &ignored);
  // Decoding precedes the search for the slash, so "a%2Fb.var" yields "b.var".
  if (!u || !GetPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE, &path)) return "";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UrlForMessages(const std::string& url) {
  std::string ignored;
  UrlHandle u = ParseWeb(url, &ignored);
  if (!u) return url;
  // Setting a part to null removes it.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::string out;
  return GetPart(u.get(), CURLUPART_URL, 0, &out) ? out : url;
}

}  // namespace vfetch
