// A small HTTP/1.1 server on a loopback address for tests. Each request is handed to a handler
// that decides the raw bytes to answer, or to hold the connection open without answering (until
// the server is destroyed), or to close it at once. Used as origin server, relay and HTTP proxy
// (it sees the absolute-form target of proxied requests and the CONNECT line).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrix::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

struct HttpReply {
  enum class Action { Send, Hang, Close };
  Action action = Action::Send;
  std::string raw;  // the whole response (status line, headers, body)
  // Send `raw`, then hold the connection open without finishing (a body that never ends).
  bool hang_after_send = false;

  static HttpReply hang() { return {Action::Hang, {}, false}; }
  static HttpReply close() { return {Action::Close, {}, false}; }
  static HttpReply status(int code, const std::string& reason, const std::string& body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return {Action::Send, raw, false};
  }
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const SeenRequest&)>;

  explicit LoopbackHttpServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    accept_thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        finish(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest req;
    const auto line_end = in.find("\r\n");
    const std::string first = in.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      const auto e = in.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      const std::string h = in.substr(pos, e - pos);
      const auto colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    const HttpReply reply = handler_(req);
    if (reply.action == HttpReply::Action::Send) {
      std::size_t off = 0;
      while (off < reply.raw.size()) {
        const ssize_t n = ::send(c, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    if (reply.action == HttpReply::Action::Hang || reply.hang_after_send) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_.load(); });
    }
    finish(c);
  }

  void finish(int c) {
    {
      std::lock_guard lock(mu_);
      std::erase(open_, c);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread accept_thread_;
};

// A TCP port on 127.0.0.1 that refuses connections: bound (so no one else takes it) but not
// listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tavrix::test
