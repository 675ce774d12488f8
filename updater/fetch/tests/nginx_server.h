// A private nginx for tests: Debian's nginx started by the test itself on
// 127.0.0.1 with its own configuration, prefix and a free port, stopped by the
// test and killed with the test process should that die first.
#ifndef UPDATER_FETCH_TESTS_NGINX_SERVER_H_
#define UPDATER_FETCH_TESTS_NGINX_SERVER_H_

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nginxtest {

// The nginx program, or "" when it is not installed.
inline std::string FindNginx() {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin", "/sbin"};
  if (const char* path = getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& d : dirs) {
    std::string candidate = d + "/nginx";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A port on 127.0.0.1 that nobody listened on a moment ago.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool CanConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

inline std::string ReadAll(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

inline void Replace(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

class NginxServer {
 public:
  NginxServer() = default;
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() { Stop(); }

  // Serves `root` at "/" with nginx's prefix in `work_dir`. `locations` is
  // added to the server block; "@PORT@" and "@ROOT@" in it are replaced.
  // Access log lines: METHOD URI "RANGE" STATUS BODY_BYTES.
  bool Start(const std::string& work_dir, const std::string& root, const std::string& locations,
             std::string* error) {
    // Another process may take the port between our look and nginx's bind.
    for (int tries = 0; tries < 8; ++tries) {
      int port = FreePort();
      if (port == 0) continue;
      if (StartOnPort(work_dir, root, locations, port, error)) return true;
      if (error->find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }

  // The same on a given port, as a server that comes back after a restart.
  bool StartOnPort(const std::string& work_dir, const std::string& root,
                   const std::string& locations, int port, std::string* error) {
    nginx_ = FindNginx();
    if (nginx_.empty()) {
      *error = "nginx is not installed";
      return false;
    }
    prefix_ = work_dir;
    mkdir(prefix_.c_str(), 0755);
    mkdir((prefix_ + "/logs").c_str(), 0755);
    mkdir((prefix_ + "/tmp").c_str(), 0755);
    port_ = port;
    unlink((prefix_ + "/logs/access.log").c_str());
    return WriteConfig(root, locations, error) && Launch(error);
  }

  // A server that stops answering: connections still complete in the
  // kernel, nothing more happens until Resume.
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Origin() + path; }
  std::string AccessLog() const { return ReadAll(prefix_ + "/logs/access.log"); }

  struct Request {
    std::string uri, range;
    int status = 0;
    uint64_t bytes = 0;
  };

  // The requests logged so far. nginx writes a request's line only after its
  // response has gone out, so a client may see the answer before the line is
  // there. A marker request, logged by the same single worker after every
  // earlier request was finished, shows when the log has caught up; its own
  // lines are left out.
  std::vector<Request> Requests() {
    const std::string marker = "/.logged-" + std::to_string(++markers_);
    AskFor(marker);
    std::string log;
    for (int i = 0; i < 1000; ++i) {
      log = AccessLog();
      if (log.find(" " + marker + " ") != std::string::npos) break;
      struct timespec ten_ms = {0, 10 * 1000 * 1000};
      nanosleep(&ten_ms, nullptr);
    }
    std::vector<Request> out;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(pos, end - pos);
      pos = end + 1;
      char method[16], uri[512], range[128];
      int status;
      unsigned long long bytes;
      if (sscanf(line.c_str(), "%15s %511s \"%127[^\"]\" %d %llu", method, uri, range, &status,
                 &bytes) == 5 &&
          strncmp(uri, "/.logged-", 9) != 0)
        out.push_back({uri, range, status, bytes});
    }
    return out;
  }
  std::string ErrorLog() const { return ReadAll(prefix_ + "/logs/error.log"); }

 private:
  // A plain request whose answer is read to its end and thrown away.
  void AskFor(const std::string& path) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct timeval five = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string ask = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (send(s, ask.data(), ask.size(), MSG_NOSIGNAL) == ssize_t(ask.size())) {
        char buf[1024];
        while (recv(s, buf, sizeof buf, 0) > 0) {
        }
      }
    }
    close(s);
  }

  bool WriteConfig(const std::string& root, std::string locations, std::string* error) {
    const std::string port = std::to_string(port_);
    Replace(&locations, "@PORT@", port);
    Replace(&locations, "@ROOT@", root);
    const std::string& p = prefix_;
    std::string conf =
        "daemon off;\n"
        "master_process off;\n"
        "pid " +
        p +
        "/nginx.pid;\n"
        "error_log " +
        p +
        "/logs/error.log info;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format brief '$request_method $uri \"$http_range\" $status $body_bytes_sent';\n"
        "  access_log " +
        p +
        "/logs/access.log brief;\n"
        "  client_body_temp_path " +
        p +
        "/tmp/body;\n"
        "  proxy_temp_path " +
        p +
        "/tmp/proxy;\n"
        "  fastcgi_temp_path " +
        p +
        "/tmp/fastcgi;\n"
        "  uwsgi_temp_path " +
        p +
        "/tmp/uwsgi;\n"
        "  scgi_temp_path " +
        p +
        "/tmp/scgi;\n"
        "  types { application/json json; text/plain minisig; }\n"
        "  default_type application/octet-stream;\n"
        "  server_tokens off;\n"
        "  keepalive_timeout 5;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        port +
        ";\n"
        "    root " +
        root + ";\n" + locations +
        "\n"
        "  }\n"
        "}\n";
    FILE* f = fopen((p + "/nginx.conf").c_str(), "w");
    if (!f || fputs(conf.c_str(), f) < 0 || fclose(f) != 0) {
      *error = "cannot write " + p + "/nginx.conf";
      return false;
    }
    return true;
  }

  bool Launch(std::string* error) {
    const std::string err_log = prefix_ + "/logs/error.log";
    unlink(err_log.c_str());
    const std::string conf = prefix_ + "/nginx.conf";
    const pid_t parent = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      *error = std::string("fork: ") + strerror(errno);
      return false;
    }
    if (pid == 0) {
      // Dies with the test, whatever ends it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      int log_fd = open((prefix_ + "/logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execl(nginx_.c_str(), nginx_.c_str(), "-p", prefix_.c_str(), "-c", conf.c_str(), "-e",
            err_log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 500; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error =
            "nginx ended at start: " + ReadAll(err_log) + ReadAll(prefix_ + "/logs/stderr.log");
        return false;
      }
      if (CanConnect(port_)) return true;
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    Stop();
    *error = "nginx did not listen on port " + std::to_string(port_) +
             " within 5 s: " + ReadAll(err_log);
    return false;
  }

  std::string nginx_;
  std::string prefix_;
  pid_t pid_ = -1;
  int port_ = 0;
  int markers_ = 0;
};

}  // namespace nginxtest

#endif  // UPDATER_FETCH_TESTS_NGINX_SERVER_H_
