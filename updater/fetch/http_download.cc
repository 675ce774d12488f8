// Every request goes through one attempt loop: redirects are followed by hand
// (only on the same server), failures that may pass are retried with a
// doubling pause, and the body goes to a sink that a response can restart.
#include "updater/fetch/http_download.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "updater/fetch/url.h"

namespace vfetch {
namespace {

// Counts the redirects followed within one attempt: five are followed and a sixth fails the
// request.
constexpr int kMaxRedirects = 5;
constexpr double kMaxRetryWait = 60.0;

// curl_global_init has to run before the first handle is made and should not run in several
// threads at once; call_once sees to both, however many clients are built.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the header lines of one response said. The has_ and _known flags separate a value that was
// absent or unreadable from a real 0.
struct Response {
  long status = 0;
  std::string reason;
  bool has_range = false;
  uint64_t range_start = 0;
  bool range_total_known = false;
  uint64_t range_total = 0;
  bool has_length = false;
  uint64_t length = 0;
  bool headers_done = false;
};

// What a failed sink call means for the request.
struct SinkError {
  std::string text;
  // False ends the request at once; true lets RunRequest try again, so a sink sets it only when a
  // new attempt can turn out differently.
  bool transient = false;
};

// Receives the body of the final response of an attempt.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Headers of a 2xx response are in; false refuses the body.
  virtual bool Begin(const Response& response, SinkError* error) = 0;
  // Called only after Begin has accepted the response, once for each piece of the body that
  // arrives.
  virtual bool Write(const char* data, size_t n, SinkError* error) = 0;
  // Bytes held so far; an attempt that raised it made progress.
  virtual uint64_t Held() const = 0;
  // Drops what is held, so that the next attempt starts from nothing.
  virtual bool Reset(SinkError* error) = 0;
};

// kRedirect leads to another hop within the same attempt, kTransient to a new attempt after a
// pause, and kPermanent to the end of the request.
enum class Outcome { kDone, kRedirect, kTransient, kPermanent };

struct AttemptResult {
  // Permanent is the starting value, so a path that sets only the error text is not retried.
  Outcome outcome = Outcome::kPermanent;
  long status = 0;
  std::string error;
  std::string location;
};

// The monotonic clock does not jump when the system time is set, so deadlines and stall windows
// keep their length. Its values can be compared only with each other.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The state the libcurl callbacks share with Attempt::Run during one hop. The callbacks can only
// abort a transfer, so they leave the reason in these flags for Run to read afterwards.
struct Transfer {
  Response response;
  // The stall watch: bytes at the start of the current window.
  double timeout = 30;
  long min_rate = 512;
  double window_start = 0;
  curl_off_t window_bytes = 0;
  bool stalled = false;
  curl_off_t stalled_bytes = 0;  // brought in the window that stalled
  // A point in time on the clock of Now(), not a length; 0 means no limit.
  double deadline = 0;
  bool past_deadline = false;
  BodySink* sink = nullptr;
  bool began = false;
  bool sink_failed = false;
  SinkError sink_error;
};

// The length is tested first because libcurl's header data is not terminated by a null character.
bool StartsWithNoCase(const char* s, size_t n, const char* prefix) {
  size_t len = strlen(prefix);
  return n >= len && strncasecmp(s, prefix, len) == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Takes digits only, without sign or spaces, and writes *out only on success.
bool ParseU64(const std::string& s, uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the loop cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

// "bytes FIRST-LAST/TOTAL", TOTAL may be "*".
void ParseContentRange(const std::string& value, Response* r) {
  if (value.compare(0, 6, "bytes ") != 0) return;
  std::string rest = value.substr(6);
  size_t dash = rest.find('-'), slash = rest.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return;
  uint64_t first = 0;
  if (!ParseU64(Trim(rest.substr(0, dash)), &first)) return;
  r->has_range = true;
  r->range_start = first;
  uint64_t total = 0;
  if (ParseU64(Trim(rest.substr(slash + 1)), &total)) {
    r->range_total_known = true;
    r->range_total = total;
  }
}

// Called by libcurl once for each header line. It returns n even for lines it ignores, since any
// other count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  Response& r = t->response;
  if (StartsWithNoCase(data, n, "HTTP/")) {
    // A new response (after an interim 1xx one) starts from scratch.
    r = Response();
    std::string line = Trim(std::string(data, n));
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; an HTTP/2 status line
      // carries no reason, and the field stays empty.
      r.status = strtol(line.c_str() + sp + 1, nullptr, 10);
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string::npos) r.reason = Trim(line.substr(sp2 + 1));
    }
  } else if (StartsWithNoCase(data, n, "content-range:")) {
    ParseContentRange(Trim(std::string(data + 14, n - 14)), &r);
  } else if (StartsWithNoCase(data, n, "content-length:")) {
    // An unreadable length counts as none, so the sinks then rely on counting the bytes that
    // arrive.
    r.has_length = ParseU64(Trim(std::string(data + 15, n - 15)), &r.length);
  } else if (Trim(std::string(data, n)).empty() && r.status >= 200) {
    r.headers_done = true;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = t->response.status;
  // Bodies of redirects and error pages are not ours to keep.
  if (status < 200 || status > 299) return n;
  if (!t->began) {
    t->began = true;
    if (!t->sink->Begin(t->response, &t->sink_error)) {
      t->sink_failed = true;
      // Returning fewer bytes than were offered makes libcurl stop with a write error; Run looks
      // at sink_failed before that code and so reports the sink's own text.
      return 0;
    }
  }
  if (!t->sink->Write(data, n, &t->sink_error)) {
    t->sink_failed = true;
    return 0;
  }
  return n;
}

// Over each window of the timeout's length at least the bytes of the minimum
// rate must come; libcurl's own low-speed check averages over several seconds
// and so lets a server that sent a burst stall for longer.
int OnTransferInfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  Transfer* t = static_cast<Transfer*>(user);
  double now = Now();
  // The deadline is tested before the window, so a transfer that keeps up its rate is still ended
  // in time. A nonzero return aborts the transfer.
  if (t->deadline > 0 && now >= t->deadline) {
    t->past_deadline = true;
    return 1;
  }
  if (now - t->window_start < t->timeout) return 0;
  // With 30 s and 512 bytes a second a window needs 15360 bytes, so 10000 count as a stall. The
  // second test covers a minimum rate of 0, where a window without a single byte would otherwise
  // pass.
  if (dlnow - t->window_bytes < curl_off_t(double(t->min_rate) * t->timeout) ||
      dlnow == t->window_bytes) {
    t->stalled = true;
    t->stalled_bytes = dlnow - t->window_bytes;
    return 1;
  }
  // The next window counts from here, so bytes from an earlier burst cannot make up for a later
  // stall.
  t->window_start = now;
  t->window_bytes = dlnow;
  return 0;
}

// Lists failures of the network or connection that may pass. Everything else is permanent, among
// it a certificate that fails verification and a malformed URL, where a repeat would give the same
// result.
bool TransientCurlCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

// Besides server errors, 408 (request timeout) and 429 (too many requests) invite another try; a
// status such as 404 does not.
bool TransientStatus(long status) { return status >= 500 || status == 408 || status == 429; }

std::string StatusText(const Response& r) {
  std::string s = "HTTP status " + std::to_string(r.status);
  if (!r.reason.empty()) s += " (" + r.reason + ")";
  return s;
}

class Attempt {
 public:
  Attempt(const NetOptions& options, double deadline, const std::string& deadline_text)
      : options_(options), deadline_(deadline), deadline_text_(deadline_text) {}

  // Makes one request without following redirects and sorts its end into an Outcome. An empty
  // range asks for the whole file. Each call uses a new handle and a new Transfer, so no header,
  // flag or window carries over from an earlier hop.
  AttemptResult Run(const std::string& url, BodySink* sink, const std::string& range) {
    AttemptResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
      result.error = "cannot start a transfer (out of memory?)";
      return result;
    }
    Transfer t;
    t.sink = sink;
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects must come back to RunRequest, which compares the servers before it goes on;
    // libcurl would follow them without that test.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which could disturb other threads of the
    // program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vesk-fetch/1");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(options_.timeout_seconds));
    t.timeout = options_.timeout_seconds;
    t.min_rate = options_.min_rate;
    t.window_start = Now();
    t.deadline = deadline_;
    if (deadline_ > 0) {
      // The connection phase, where no progress calls come, is bounded too.
      double left = std::max(deadline_ - t.window_start, 0.001);
      // A deadline that has already passed still gives 1 ms, because libcurl takes 0 as no limit.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::ceil(left * 1000)));
    }
    // libcurl calls the progress function only when this is off; without it neither the stall
    // watch nor the deadline test would run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Otherwise a proxy's answer to CONNECT would reach OnHeader and look like a response of the
    // server.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

    CURLcode rc = curl_easy_perform(curl);
    long status = t.response.status;
    result.status = status;
    // libcurl does not call OnBody when there are no bytes, yet the sink must still check the
    // status and length and drop what an earlier attempt left.
    if (rc == CURLE_OK && status >= 200 && status <= 299 && !t.began) {
      // An empty body still tells the sink what the response was.
      t.began = true;
      if (!sink->Begin(t.response, &t.sink_error)) t.sink_failed = true;
    }
    const std::string where = " (" + UrlForMessages(url) + ")";
    // The order of these tests matters. An abort by one of our callbacks also gives an rc that is
    // not CURLE_OK, so the flags must be read before the general rc branch, which would call it
    // permanent.
    if (t.sink_failed) {
      result.outcome = t.sink_error.transient ? Outcome::kTransient : Outcome::kPermanent;
      result.error = t.sink_error.text + where;
    } else if (t.past_deadline ||
               (deadline_ > 0 && rc == CURLE_OPERATION_TIMEDOUT && Now() >= deadline_ - 0.01)) {
      // Permanent, because another attempt would have no time left.
      result.outcome = Outcome::kPermanent;
      result.error = "gave up: " + deadline_text_ + where;
    } else if (t.stalled && t.stalled_bytes > 0) {
      result.outcome = Outcome::kTransient;
      result.error = "the server sent " + std::to_string(t.stalled_bytes) + " bytes in " +
                     std::to_string(options_.timeout_seconds) + " s, slower than the " +
                     std::to_string(options_.min_rate) + " bytes a second required (--min-rate)" +
                     where;
    } else if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) {
      result.outcome = Outcome::kTransient;
      result.error = "no answer for " + std::to_string(options_.timeout_seconds) + " s" + where;
    } else if (rc != CURLE_OK) {
      result.outcome = TransientCurlCode(rc) ? Outcome::kTransient : Outcome::kPermanent;
      // The error buffer has the more precise text but can be empty, in which case the general
      // text for the code is used.
      std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
          rc == CURLE_GOT_NOTHING)
        cause = "the connection broke: " + cause;
      result.error = cause + where;
    } else if (status >= 300 && status <= 399) {
      char* location = nullptr;
      // libcurl gives the target as an absolute URL, even for a relative Location header. The
      // string belongs to the handle and has to be copied before the cleanup below.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location && *location) {
        result.outcome = Outcome::kRedirect;
        result.location = location;
      } else {
        result.error = StatusText(t.response) + " without a location to go to" + where;
      }
    } else if (status >= 200 && status <= 299) {
      result.outcome = Outcome::kDone;
    } else if (status == 416 && !range.empty() && sink->Reset(&t.sink_error)) {
      // The bytes held do not fit the file served now: fetch it whole.
      result.outcome = Outcome::kTransient;
      result.error = StatusText(t.response) + " for the bytes from " + range + where;
    } else {
      result.outcome = TransientStatus(status) ? Outcome::kTransient : Outcome::kPermanent;
      result.error = StatusText(t.response) + where;
    }
    curl_easy_cleanup(curl);
    return result;
  }

 private:
  const NetOptions& options_;
  double deadline_;
  std::string deadline_text_;
};

// nanosleep writes the remaining time back into ts, so a signal does not shorten the pause. 1.5 s
// becomes 1 s and 500000000 ns.
void SleepSeconds(double s) {
  struct timespec ts;
  ts.tv_sec = time_t(s);
  ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The body in memory, up to a limit.
class StringSink : public BodySink {
 public:
  StringSink(std::string* body, size_t max) : body_(body), max_(max) {}
  bool Begin(const Response& r, SinkError* error) override {
    // Each attempt brings the body from its start, so the bytes of a broken one must go first.
    body_->clear();
    // Refuses an oversized body before any of it is read. The server may leave the length out or
    // send more than it announced, so Write counts as well.
    if (r.has_length && r.length > max_) {
      error->text = "the server offers " + std::to_string(r.length) + " bytes, more than the " +
                    std::to_string(max_) + " accepted here";
      return false;
    }
    return true;
  }
  bool Write(const char* data, size_t n, SinkError* error) override {
    if (body_->size() + n > max_) {
      error->text =
          "the server sends more than the " + std::to_string(max_) + " bytes accepted here";
      return false;
    }
    body_->append(data, n);
    return true;
  }
  uint64_t Held() const override { return body_->size(); }
  bool Reset(SinkError*) override {
    body_->clear();
    return true;
  }

 private:
  std::string* body_;
  size_t max_;
};

// The body into a file that may already hold its first bytes.
class FileSink : public BodySink {
 public:
  FileSink(int fd, uint64_t have, uint64_t size, DownloadObserver* observer)
      : fd_(fd), have_(have), size_(size), observer_(observer) {}

  bool Begin(const Response& r, SinkError* error) override {
    // 206 means only part of the file follows. It must begin exactly at have_, since Write puts
    // the bytes there without a further look.
    if (r.status == 206) {
      if (!r.has_range || r.range_start != have_) {
        // Start over rather than stitch bytes from the wrong place.
        if (!Reset(error)) return false;
        error->text = "the server answered with another range than the one asked for";
        error->transient = true;
        return false;
      }
      // A different total means another file than the one the caller described; WrongSize leaves
      // transient false, so this is not retried.
      if (r.range_total_known && r.range_total != size_) return WrongSize(r.range_total, error);
      return true;
    }
    if (r.status != 200) {
      error->text = StatusText(r) + " where the file was expected";
      return false;
    }
    if (r.has_length && r.length != size_) return WrongSize(r.length, error);
    // A full answer to a range request: the file comes again from its start.
    return have_ == 0 || Reset(error);
  }

  bool Write(const char* data, size_t n, SinkError* error) override {
    // have_ never exceeds size_, as DownloadFd resets a longer file first, so the subtraction
    // cannot wrap. With 100 expected and 90 held, 10 bytes pass and 11 are refused before any is
    // written.
    if (n > size_ - have_) {
      error->text = "the server sends more than the " + std::to_string(size_) + " bytes expected";
      return false;
    }
    while (n > 0) {
      // The offset is given explicitly, so the descriptor's own position does not matter. have_
      // moves on after each partial write and thus matches what the file holds even if a later one
      // fails.
      ssize_t w = pwrite(fd_, data, n, off_t(have_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error->text = std::string("cannot write the download: ") + strerror(errno);
        return false;
      }
      data += w;
      n -= size_t(w);
      have_ += uint64_t(w);
    }
    if (observer_) observer_->Progress(have_, size_);
    return true;
  }

  uint64_t Held() const override { return have_; }
  uint64_t have() const { return have_; }

  // The file is cut before have_ goes to 0; if that fails, the count still matches the file. The
  // observer is told 0, so progress can go backwards.
  bool Reset(SinkError* error) override {
    if (ftruncate(fd_, 0) != 0) {
      error->text = std::string("cannot truncate the download: ") + strerror(errno);
      error->transient = false;
      return false;
    }
    have_ = 0;
    if (observer_) observer_->Progress(0, size_);
    return true;
  }

 private:
  bool WrongSize(uint64_t offered, SinkError* error) {
    error->text = "the server has " + std::to_string(offered) + " bytes where " +
                  std::to_string(size_) + " are expected";
    return false;
  }

  int fd_;
  uint64_t have_;
  uint64_t size_;
  DownloadObserver* observer_;
};

}  // namespace

HttpClient::HttpClient(const NetOptions& options) : options_(options) { InitCurlOnce(); }

namespace {

// One request with redirects, retries and back-off. `range` gives the Range
// header for the next attempt (empty: none); `complete` says whether a 2xx
// answer left the sink complete, and why not. Every failed attempt counts,
// whether or not it brought bytes: a server that sends a few and drops the
// line cannot hold the client for ever. Nothing runs past `deadline`.
template <typename RangeFn, typename CompleteFn>
bool RunRequest(const NetOptions& options, double deadline, const std::string& deadline_text,
                const std::string& url, BodySink* sink, DownloadObserver* observer, int* attempts,
                RangeFn range, CompleteFn complete, long* status, std::string* error) {
  Attempt attempt(options, deadline, deadline_text);
  int failures = 0;
  *attempts = 0;
  for (;;) {
    // Attempts are counted here, outside the redirect loop, so hops do not use up retries. Each
    // attempt starts again from the original URL.
    ++*attempts;
    std::string current = url;
    AttemptResult r;
    for (int hops = 0;; ++hops) {
      r = attempt.Run(current, sink, range());
      *status = r.status;
      if (r.outcome != Outcome::kRedirect) break;
      // The comparison is with the hop just made. It comes before the limit test, so a redirect to
      // another server is reported as such even at the last hop.
      if (!SameServer(current, r.location)) {
        r.outcome = Outcome::kPermanent;
        r.error = "refused a redirect to another server, " + UrlForMessages(r.location) + " (" +
                  UrlForMessages(current) + ")";
        break;
      }
      if (hops == kMaxRedirects) {
        r.outcome = Outcome::kPermanent;
        r.error = "more than " + std::to_string(kMaxRedirects) + " redirects (" +
                  UrlForMessages(url) + ")";
        break;
      }
      current = r.location;
    }
    if (r.outcome == Outcome::kDone) {
      std::string why;
      // A 2xx answer can still leave the sink short of what is wanted. That counts as transient,
      // so the next attempt can ask for the rest.
      if (complete(&why)) return true;
      r.outcome = Outcome::kTransient;
      r.error = why + " (" + UrlForMessages(current) + ")";
    }
    if (r.outcome == Outcome::kPermanent) {
      *error = r.error;
      return false;
    }
    ++failures;
    // With 4 retries the fifth failure ends the request; with 0 the first one does.
    if (failures > options.retries) {
      *error = r.error + "; gave up after " + std::to_string(*attempts) +
               (*attempts == 1 ? " attempt" : " attempts") + " (--retries " +
               std::to_string(options.retries) + ")";
      return false;
    }
    // From a wait of 1 s the pauses are 1, 2, 4 and 8 s; the seventh would be 64 and is cut to 60.
    double wait = options.retry_wait_seconds * std::pow(2.0, std::max(failures, 1) - 1);
    wait = std::min(wait, kMaxRetryWait);
    // Gives up at once when the pause alone would reach the deadline: with 10 s left and a pause
    // of 16 s, sleeping would only delay the same error.
    if (deadline > 0 && Now() + wait >= deadline) {
      *error = r.error + "; gave up: " + deadline_text;
      return false;
    }
    if (observer) observer->Retrying(r.error, wait);
    SleepSeconds(wait);
  }
}

}  // namespace

// No range is ever sent, so a retry fetches everything again, and any 2xx answer counts as
// complete. After a failure *body may hold part of an answer and must not be used.
bool HttpClient::Get(const std::string& url, size_t max_bytes, std::string* body,
                     std::string* error, DownloadObserver* observer) {
  StringSink sink(body, max_bytes);
  return RunRequest(
      options_, deadline_, DeadlineText(), url, &sink, observer, &attempts_,
      [] { return std::string(); }, [](std::string*) { return true; }, &status_, error);
}

// Fixes one point in time, shared by all later requests with their redirects and pauses until the
// next call. 0 or less removes the limit.
void HttpClient::SetDeadline(double seconds, const std::string& what) {
  deadline_ = seconds > 0 ? Now() + seconds : 0;
  deadline_length_ = seconds;
  deadline_what_ = what;
}

std::string HttpClient::DeadlineText() const {
  char text[64];
  snprintf(text, sizeof text, "%g", deadline_length_);
  return std::string("the ") + text + " s allowed for " + deadline_what_ + " ran out";
}

// Opens without truncating, so bytes from an earlier run stay and the download goes on after them.
// The descriptor is closed here on every path, as DownloadFd leaves it open.
bool HttpClient::Download(const std::string& url, const std::string& path, uint64_t size,
                          DownloadObserver* observer, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = DownloadFd(url, fd, path, size, observer, error);
  // A late write error can show up at close, so it fails a download that seemed good; after an
  // earlier failure the first message is kept.
  if (close(fd) != 0 && ok) {
    *error = "cannot close " + path + ": " + strerror(errno);
    ok = false;
  }
  return ok;
}

// Brings the file to exactly size bytes, taking its present length as the count already fetched.
// Only the length is compared, not the content. On failure the bytes stay in the file for a later
// call.
bool HttpClient::DownloadFd(const std::string& url, int fd, const std::string& path, uint64_t size,
                            DownloadObserver* observer, std::string* error) {
  // Needed for the case where the file is already full and RunRequest, which sets the count
  // itself, is not called.
  attempts_ = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  uint64_t have = uint64_t(st.st_size);
  FileSink sink(fd, have, size, observer);
  SinkError reset_error;
  // A file longer than expected cannot be the start of the wanted one. It also has to be emptied
  // before Write relies on have_ being at most size_.
  if (have > size && !sink.Reset(&reset_error)) {
    *error = reset_error.text + " (" + path + ")";
    return false;
  }
  if (observer) observer->Progress(sink.have(), size);
  bool ok = true;
  // A full file needs no request. Otherwise the range is worked out anew for each attempt: with
  // 1000 bytes held it is "1000-", with none it is left out.
  if (sink.have() < size) {
    ok = RunRequest(
        options_, deadline_, DeadlineText(), url, &sink, observer, &attempts_,
        [&sink] { return sink.have() == 0 ? std::string() : std::to_string(sink.have()) + "-"; },
        [&sink, size](std::string* why) {
          if (sink.have() == size) return true;
          *why = "the connection ended after " + std::to_string(sink.have()) + " of " +
                 std::to_string(size) + " bytes";
          return false;
        },
        &status_, error);
  }
  // Also done when no request was made, since an earlier run may have ended before its bytes
  // reached the disk. Success is reported only after this.
  if (ok && fsync(fd) != 0) {
    *error = "cannot sync " + path + ": " + strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace vfetch
