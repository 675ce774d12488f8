// A small HTTP server of the tests' own on 127.0.0.1 for what a real server
// will not do: drip bytes, send a body without end, or lie about lengths.
// Each connection reads one request and answers it by the server's mode;
// it stops itself when destroyed.
#ifndef UPDATER_FETCH_TESTS_ATTACK_SERVER_H_
#define UPDATER_FETCH_TESTS_ATTACK_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace attacktest {

enum class Mode {
  kDrip,       // 200 with a large length, then one byte every `drip_ms`
  kEndless,    // 200 without a length, bytes until the client goes
  kLongerBody  // says 10 bytes, sends a megabyte
};

class AttackServer {
 public:
  AttackServer(Mode mode, int drip_ms = 200) : mode_(mode), drip_ms_(drip_ms) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 16) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AttackServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : clients_) t.join();
    close(listen_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      clients_.emplace_back([this, c] { Answer(c); });
    }
  }

  bool Send(int c, const std::string& s) {
    return send(c, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }

  void Answer(int c) {
    char buf[4096];
    std::string req;
    // The request head; the client's time limits end what follows.
    for (auto start = std::chrono::steady_clock::now();
         req.find("\r\n\r\n") == std::string::npos && !stop_ &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10);) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    switch (mode_) {
      case Mode::kDrip:
        if (Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"))
          while (!stop_ && std::chrono::steady_clock::now() < until && Send(c, "{"))
            std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms_));
        break;
      case Mode::kEndless: {
        std::string chunk(65536, ' ');
        if (Send(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"))
          while (!stop_ && std::chrono::steady_clock::now() < until && Send(c, chunk)) {
          }
        break;
      }
      case Mode::kLongerBody:
        Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + std::string(1 << 20, 'x'));
        break;
    }
    close(c);
  }

  Mode mode_;
  int drip_ms_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> clients_;
};

}  // namespace attacktest

#endif  // UPDATER_FETCH_TESTS_ATTACK_SERVER_H_
