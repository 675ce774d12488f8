// The download engine against a real nginx on 127.0.0.1: whole and resumed
// downloads, servers that ignore ranges, drop the line, stall, fail or
// redirect elsewhere.
#include "updater/fetch/http_download.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/files.h"
#include "testing/formats.h"
#include "updater/fetch/tests/nginx_server.h"

namespace {

using vtest::NoisyBytes;
using vtest::ReadFileOr;
using vtest::TempDir;
using vtest::WriteFile;

// The served folder; every location reads from it.
const char kLocations[] = R"(
    location /stall/ { alias @ROOT@/; limit_rate_after 64k; limit_rate 1; }
    location /norange/ { alias @ROOT@/; max_ranges 0; }
    location /slow/ { alias @ROOT@/; limit_rate 400k; }
    location /cut/ { proxy_pass http://127.0.0.1:@PORT@/held/; proxy_read_timeout 1s;
                     proxy_buffering off; }
    location /held/ { alias @ROOT@/; limit_rate_after 96k; limit_rate 1; }
    location = /fail500 { return 500; }
    location = /fail503 { return 503; }
    location = /hop { return 302 /files/big.bin; }
    location = /away { return 302 http://localhost:@PORT@/files/big.bin; }
    location = /loop { return 302 /loop; }
)";

using Request = nginxtest::NginxServer::Request;

// The server's own Requests first sends a marker request and waits for it in the access log, so a
// finished download is in the list. Markers are filtered out, so sizes count only the tests'
// requests and those nginx proxies to itself. The server must be running and able to answer, or
// the wait goes on for about ten seconds.
std::vector<Request> Requests(nginxtest::NginxServer& server) { return server.Requests(); }

// Keeps the latest progress figures and every retry reason. Nothing resets it, so an instance
// passed to several downloads goes on collecting. It has no lock: tests that download in a thread
// look at it only after join.
class Recorder : public vfetch::DownloadObserver {
 public:
  void Progress(uint64_t have, uint64_t total) override {
    last_have = have;
    last_total = total;
    ++calls;
  }
  void Retrying(const std::string& why, double) override { retries.push_back(why); }
  uint64_t last_have = 0, last_total = 0;
  int calls = 0;
  std::vector<std::string> retries;
};

class HttpDownloadTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one has its own folder, nginx and access log. A skip or a
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    // Checked before the start because Start reports a missing nginx as a plain failure, which
    // would fail the test instead of skipping it.
    if (nginxtest::FindNginx().empty()) {
      fprintf(stderr,
              "\n*** nginx is not installed: SKIPPING the HTTP tests "
              "(scripts/install-deps installs it) ***\n\n");
      GTEST_SKIP() << "nginx is not installed";
    }
    site_ = dir_ / "site";
    mkdir(site_.c_str(), 0755);
    mkdir((site_ + "/files").c_str(), 0755);
    big_ = NoisyBytes(300 * 1024, 7);
    WriteFile(site_ + "/files/big.bin", big_);
    WriteFile(site_ + "/files/small.txt", "a small resource\n");
    std::string error;
    // The served folder and nginx's prefix are siblings, so logs and configuration are not served.
    // Files that tests add to site_ later are served without a restart.
    ASSERT_TRUE(server_.Start(dir_ / "nginx", site_, kLocations, &error)) << error;
    // Two retries mean at most three attempts. Tests that need other values set them before they
    // build their HttpClient.
    options_.timeout_seconds = 2;
    options_.retries = 2;
    options_.retry_wait_seconds = 0.05;
    // Only the path is set; no file exists yet, so a test's first download starts from nothing
    // unless the test writes one.
    part_ = dir_ / "update.var.part";
  }

  // Declared before server_ so that it is destroyed after it: nginx is killed before its folder
  // goes away.
  TempDir dir_;
  nginxtest::NginxServer server_;
  std::string site_, big_, part_;
  vfetch::NetOptions options_;
};

TEST_F(HttpDownloadTest, GetReadsWholeAndRefusesTooMuch) {
  vfetch::HttpClient http(options_);
  std::string body, error;
  ASSERT_TRUE(http.Get(server_.Url("/files/small.txt"), 1024, &body, &error)) << error;
  EXPECT_EQ(body, "a small resource\n");
  EXPECT_FALSE(http.Get(server_.Url("/files/big.bin"), 1000, &body, &error));
  EXPECT_NE(error.find("1000"), std::string::npos) << error;
  // Both Gets used the same client, yet one attempt is expected: the count belongs to the latest
  // call and is not a running sum.
  EXPECT_EQ(http.attempts(), 1) << "a refusal is not worth a retry";
}

// With two retries, a 5xx answer is tried 1 + 2 = 3 times, while a 404 is final after the first.
TEST_F(HttpDownloadTest, HttpErrorsNameStatusAndUrlAndRetryOnlyServerFaults) {
  struct Case {
    const char* path;
    const char* status;
    int attempts;
  } cases[] = {
      {"/files/missing.bin", "HTTP status 404 (Not Found)", 1},
      {"/fail500", "HTTP status 500 (Internal Server Error)", 3},
      {"/fail503", "HTTP status 503", 3},
  };
  for (const Case& c : cases) {
    vfetch::HttpClient http(options_);
    std::string body, error;
    EXPECT_FALSE(http.Get(server_.Url(c.path), 1024, &body, &error)) << c.path;
    EXPECT_NE(error.find(c.status), std::string::npos) << error;
    EXPECT_NE(error.find(server_.Url(c.path)), std::string::npos) << error;
    // Read before the Download below, which makes attempts of its own.
    EXPECT_EQ(http.attempts(), c.attempts) << c.path;
    Recorder rec;
    EXPECT_FALSE(http.Download(server_.Url(c.path), part_, 100, &rec, &error)) << c.path;
    EXPECT_NE(error.find(c.status), std::string::npos) << error;
    EXPECT_EQ(ReadFileOr(part_), "") << "an error page is not the file";
  }
}

TEST_F(HttpDownloadTest, DownloadsWholeAndResumesFromWhatIsThere) {
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  ASSERT_TRUE(http.Download(server_.Url("/files/big.bin"), part_, big_.size(), &rec, &error))
      << error;
  EXPECT_EQ(ReadFileOr(part_), big_);
  // The last progress call must report the full size, not stop at the chunk before it.
  EXPECT_EQ(rec.last_have, big_.size());

  // The first 100000 bytes are there: only the rest travels.
  WriteFile(part_, big_.substr(0, 100000));
  ASSERT_TRUE(http.Download(server_.Url("/files/big.bin"), part_, big_.size(), &rec, &error))
      << error;
  EXPECT_EQ(ReadFileOr(part_), big_);
  std::vector<Request> req = Requests(server_);
  ASSERT_EQ(req.size(), 2u);
  // A resume asks from the length of the part file, which is also the offset of the first missing
  // byte.
  EXPECT_EQ(req[1].range, "bytes=100000-");
  EXPECT_EQ(req[1].status, 206);
  // The log counts body bytes without headers: 307200 - 100000 = 207200.
  EXPECT_EQ(req[1].bytes, big_.size() - 100000);

  // Complete already: nothing is asked for. Longer than the file: start over.
  ASSERT_TRUE(http.Download(server_.Url("/files/big.bin"), part_, big_.size(), &rec, &error));
  EXPECT_EQ(Requests(server_).size(), 2u);
  // The right content with 30 bytes too many. The length alone must rule it out, since no range
  // could complete it.
  WriteFile(part_, big_ + "trailing bytes of another file");
  ASSERT_TRUE(http.Download(server_.Url("/files/big.bin"), part_, big_.size(), &rec, &error))
      << error;
  EXPECT_EQ(ReadFileOr(part_), big_);
  // nginx logs "-" for a request without a Range header, so the whole file was asked for.
  EXPECT_EQ(Requests(server_).back().range, "-");
}

// With max_ranges 0 nginx answers a range request with 200 and the full body. The 5000 x's must
// then be dropped; appending to them would give 312200 bytes with a wrong start.
TEST_F(HttpDownloadTest, AServerThatIgnoresRangesSendsTheFileAgainFromItsStart) {
  WriteFile(part_, std::string(5000, 'x'));
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  ASSERT_TRUE(
      http.Download(server_.Url("/norange/files/big.bin"), part_, big_.size(), &rec, &error))
      << error;
  EXPECT_EQ(ReadFileOr(part_), big_);
  EXPECT_EQ(Requests(server_).back().status, 200);
}

TEST_F(HttpDownloadTest, RefusesAFileOfAnotherSize) {
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  // The server offers 307200 bytes, so the message reads "307200 bytes where 1000". Another
  // attempt would meet the same size, hence a single one, and nothing may be left in the part
  // file.
  EXPECT_FALSE(http.Download(server_.Url("/files/big.bin"), part_, 1000, &rec, &error));
  EXPECT_NE(error.find(std::to_string(big_.size()) + " bytes where 1000"), std::string::npos)
      << error;
  EXPECT_EQ(http.attempts(), 1);
  EXPECT_EQ(ReadFileOr(part_), "");
}

TEST_F(HttpDownloadTest, ATricklingServerIsLeftAfterTheTimeoutAndResumedPieceByPiece) {
  // Every answer stalls after 64 KiB: each attempt keeps its bytes and the
  // next one asks for the rest, so the file comes through in pieces (each a
  // failed attempt that counts against the retries).
  std::string file = NoisyBytes(200 * 1024, 3);
  WriteFile(site_ + "/files/trickle.bin", file);
  options_.timeout_seconds = 1;
  // 200 KiB in pieces of about 64 KiB takes four answers, the first three of which stall. Four
  // retries allow five attempts, one to spare.
  options_.retries = 4;
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  ASSERT_TRUE(
      http.Download(server_.Url("/stall/files/trickle.bin"), part_, file.size(), &rec, &error))
      << error;
  EXPECT_EQ(ReadFileOr(part_), file);
  // nginx counts a byte or two that it sent into a line the client had
  // already dropped; beyond those, no byte travelled twice.
  std::vector<Request> req = Requests(server_);
  ASSERT_GE(req.size(), 3u);
  uint64_t sent = 0;
  // Compares each resume offset with what nginx had sent until then. The offset cannot exceed that
  // sum, and may lag by 16 bytes for each earlier answer: with 65537 sent, a resume from 65536
  // passes. The first request is left out because it has no range.
  for (size_t i = 0; i < req.size(); ++i) {
    if (i > 0) {
      unsigned long long from = 0;
      ASSERT_EQ(sscanf(req[i].range.c_str(), "bytes=%llu-", &from), 1) << req[i].range;
      EXPECT_LE(from, sent);
      EXPECT_GE(from + 16 * i, sent);
    }
    sent += req[i].bytes;
  }
  EXPECT_LE(sent, file.size() + 16 * req.size());
  ASSERT_FALSE(rec.retries.empty());
  // nginx may slip a byte or two into the stalled window.
  EXPECT_TRUE(rec.retries[0].find("no answer for 1 s") != std::string::npos ||
              rec.retries[0].find("slower than the 512 bytes a second") != std::string::npos)
      << rec.retries[0];
}

TEST_F(HttpDownloadTest, AServerThatDropsTheLineEveryFewBytesIsFollowedToTheEnd) {
  // nginx gives up on its own slow upstream after a second and closes the
  // client's connection in the middle of the body, each time 96 KiB further on.
  std::string file = NoisyBytes(250 * 1024, 9);
  WriteFile(site_ + "/files/cut.bin", file);
  // Longer than the proxy's one-second read timeout, so that the server ends the connection before
  // the client gives up on it.
  options_.timeout_seconds = 5;
  options_.retries = 2;
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  ASSERT_TRUE(http.Download(server_.Url("/cut/files/cut.bin"), part_, file.size(), &rec, &error))
      << error;
  EXPECT_EQ(ReadFileOr(part_), file);
  std::vector<std::string> ranges;
  // nginx fetches /held/ from itself, and those requests land in the same log. Only the client's
  // own are wanted.
  for (const Request& q : Requests(server_))
    if (q.uri == "/cut/files/cut.bin") ranges.push_back(q.range);
  // 250 KiB arrives as about 96, 96 and 58 KiB: three requests, which use up both retries.
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "-");
  EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u);
  ASSERT_EQ(rec.retries.size(), 2u);
  EXPECT_EQ(rec.retries[0].find("no answer"), std::string::npos)
      << "the server ended the line; the client did not time out: " << rec.retries[0];
  EXPECT_EQ(rec.retries[0].rfind("the connection broke: ", 0), 0u) << rec.retries[0];
  EXPECT_NE(rec.retries[0].find("/cut/files/cut.bin"), std::string::npos) << rec.retries[0];
}

// At 400 KiB a second the 4 MiB need about ten seconds, which leaves ample time to freeze the
// server midway.
TEST_F(HttpDownloadTest, AServerThatStopsAnsweringFailsAfterTheRetries) {
  std::string big = NoisyBytes(4 * 1024 * 1024, 5);
  WriteFile(site_ + "/files/large.bin", big);
  options_.timeout_seconds = 1;
  options_.retries = 1;
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  // Starts as true so that the check below passes only if the thread stored a failure.
  std::atomic<bool> ok{true};
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    ok = http.Download(server_.Url("/slow/files/large.bin"), part_, big.size(), &rec, &error);
  });
  // Waits, for about five seconds at least, until the part file holds 100 KiB, so the first
  // attempt has surely brought bytes before the freeze.
  for (int i = 0; i < 500 && ReadFileOr(part_, "").size() < 100 * 1024; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A stopped process keeps its sockets open, so the client meets silence and not a closed
  // connection. The retry still connects, through the kernel, and times out as well.
  server_.Pause();
  // The thread writes error and the part file, so both are examined only after it has ended.
  t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server_.Stop();
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("no answer for 1 s"), std::string::npos) << error;
  EXPECT_NE(error.find(server_.Url("/slow/files/large.bin")), std::string::npos) << error;
  // The first attempt brought bytes and still counts: a server cannot hold
  // the client by sending a little now and then.
  EXPECT_NE(error.find("gave up after 2 attempts"), std::string::npos) << error;
  EXPECT_LT(took, 20.0);
  std::string got = ReadFileOr(part_, "");
  EXPECT_GE(got.size(), 100u * 1024);
  EXPECT_LT(got.size(), big.size());
  // What was kept must be an exact beginning of the file, or a later resume would build on wrong
  // bytes.
  EXPECT_EQ(big.compare(0, got.size(), got), 0);
}

TEST_F(HttpDownloadTest, ALineDroppedMidwayResumes) {
  // The server goes away in the middle of a rate-limited download and comes
  // back on the same port; the download goes on from the bytes it has.
  std::string big = NoisyBytes(1024 * 1024, 11);
  WriteFile(site_ + "/files/large.bin", big);
  // Enough retries to outlast the 300 ms pause and the start of the second nginx, during which
  // connections are refused.
  options_.retries = 20;
  options_.retry_wait_seconds = 0.1;
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  std::atomic<bool> ok{false};
  std::thread t([&] {
    ok = http.Download(server_.Url("/slow/files/large.bin"), part_, big.size(), &rec, &error);
  });
  for (int i = 0; i < 500 && vtest::ReadFileOr(part_, "").size() < 200 * 1024; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int port = server_.port();
  // Killing nginx closes its sockets, so here the connection breaks, unlike with Pause.
  server_.Stop();
  size_t cut_at = ReadFileOr(part_, "").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string start_error;
  nginxtest::NginxServer again;
  // The client keeps asking the old port, so Start, which picks a free one, would not do. The old
  // access log is deleted here, so the requests read below are the second server's alone.
  ASSERT_TRUE(again.StartOnPort(dir_ / "nginx", site_, kLocations, port, &start_error))
      << start_error;
  t.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(ReadFileOr(part_), big);
  EXPECT_GT(cut_at, 0u);
  EXPECT_LT(cut_at, big.size());
  EXPECT_FALSE(rec.retries.empty());
  std::vector<Request> req = Requests(again);
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req.back().status, 206) << "the second server continued the file";
  EXPECT_LT(req.back().bytes, big.size());
}

TEST_F(HttpDownloadTest, RedirectsStayOnTheServer) {
  vfetch::HttpClient http(options_);
  Recorder rec;
  std::string error;
  ASSERT_TRUE(http.Download(server_.Url("/hop"), part_, big_.size(), &rec, &error)) << error;
  EXPECT_EQ(ReadFileOr(part_), big_);

  // A complete part file would be accepted without any request, and the redirect would never be
  // met.
  unlink(part_.c_str());
  size_t before = Requests(server_).size();
  EXPECT_FALSE(http.Download(server_.Url("/away"), part_, big_.size(), &rec, &error));
  EXPECT_NE(error.find("refused a redirect to another server, http://localhost:"),
            std::string::npos)
      << error;
  EXPECT_EQ(Requests(server_).size(), before + 1) << "nothing was asked of the other host";
  EXPECT_EQ(ReadFileOr(part_), "");

  std::string body;
  EXPECT_FALSE(http.Get(server_.Url("/loop"), 100, &body, &error));
  EXPECT_NE(error.find("redirects"), std::string::npos) << error;
}

TEST_F(HttpDownloadTest, NoServerAndASilentServerFailWithTheirCause) {
  options_.timeout_seconds = 1;
  options_.retries = 1;
  // Nobody listens on a port just found free.
  int closed_port = nginxtest::FreePort();
  vfetch::HttpClient http(options_);
  std::string body, error;
  EXPECT_FALSE(http.Get("http://127.0.0.1:" + std::to_string(closed_port) + "/feed.json", 100,
                        &body, &error));
  // Matches both "Connect" and "connect".
  EXPECT_NE(error.find("onnect"), std::string::npos) << error;
  EXPECT_NE(error.find("gave up after 2 attempts"), std::string::npos) << error;

  // A listener that never accepts: the kernel completes the connection, no
  // answer ever comes.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which getsockname then reads back.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog has room for the connections of both attempts, which nobody takes off the queue.
  ASSERT_EQ(listen(s, 8), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/feed.json", 100,
                        &body, &error));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(s);
  EXPECT_NE(error.find("no answer for 1 s"), std::string::npos) << error;
  // Two attempts of one second each plus a short wait; the bound is wide to allow for a busy
  // machine.
  EXPECT_LT(took, 10.0);
}

}  // namespace
