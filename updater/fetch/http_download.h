// HTTP for the release client: small resources read whole, and an update
// downloaded into a file with resume (HTTP Range), retries with back-off,
// timeouts and a redirect policy that never leaves the server asked.
#ifndef UPDATER_FETCH_HTTP_DOWNLOAD_H_
#define UPDATER_FETCH_HTTP_DOWNLOAD_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vfetch {

struct NetOptions {
  // Longest wait for a connection, and the window over which the transfer
  // rate is watched once connected, in seconds.
  int timeout_seconds = 30;
  // Fewer bytes than this a second over a whole window ends the attempt: a
  // server that drips bytes is as good as one that sends none.
  long min_rate = 512;
  // Attempts after a failed one, whether or not it brought bytes.
  int retries = 4;
  // Pause before the first retry in seconds; doubled for each further one,
  // never more than a minute.
  double retry_wait_seconds = 1.0;
};

// Told how far a download has come; `total` is the expected size.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  virtual void Progress(uint64_t have, uint64_t total) = 0;
  // A failed attempt is followed by another after `wait_seconds`.
  virtual void Retrying(const std::string& why, double wait_seconds) = 0;
};

class HttpClient {
 public:
  explicit HttpClient(const NetOptions& options);

  // Reads the resource at `url` whole into *body; more than `max_bytes` is
  // refused. False with *error naming the cause and the URL. `observer`, when
  // given, hears of retries.
  bool Get(const std::string& url, size_t max_bytes, std::string* body, std::string* error,
           DownloadObserver* observer = nullptr);

  // Brings the file `path` to the `size` bytes served at `url`, going on from
  // the bytes it already holds (a file longer than `size` starts over). The
  // file is synced to disk before success is returned. Its content is not
  // checked here. False with *error naming the cause and the URL.
  bool Download(const std::string& url, const std::string& path, uint64_t size,
                DownloadObserver* observer, std::string* error);

  // Every later request must be done `seconds` from now (0: no limit); a
  // request still running then is given up, `what` naming the limit in the
  // message ("the feed (--feed-deadline)").
  void SetDeadline(double seconds, const std::string& what);

  // As Download, into the open regular file `fd` (kept open).
  bool DownloadFd(const std::string& url, int fd, const std::string& name, uint64_t size,
                  DownloadObserver* observer, std::string* error);

  // Attempts made by the last call, for messages and tests.
  int attempts() const { return attempts_; }
  // HTTP status of the last response of the last call (0: none).
  long status() const { return status_; }

 private:
  std::string DeadlineText() const;

  NetOptions options_;
  int attempts_ = 0;
  long status_ = 0;
  double deadline_ = 0;  // monotonic seconds, 0: none
  double deadline_length_ = 0;
  std::string deadline_what_;
};

}  // namespace vfetch

#endif  // UPDATER_FETCH_HTTP_DOWNLOAD_H_
