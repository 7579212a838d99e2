// Loopback servers and clients that the engine tests talk to: an echo server, a one-shot HTTP
// origin, a small HTTP client and a reader of chunked streams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {

inline int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("listen on loopback failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // `addr` now holds the port the kernel chose, in network byte order.
  port = ntohs(addr.sin_port);
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A guard against a peer that never answers: reads give up after 30 s instead of hanging.
  timeval patience{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Wrapped in an `Fd`, this value tests false, which is how callers notice a failed connection.
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly n bytes; fewer when the peer closes first.
inline std::string recv_exact(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asking for no more than is missing leaves the bytes that follow in the socket for the next
    // reader.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads byte by byte so that nothing after `end` is consumed. The result includes `end`, unless
// the peer closes or the receive fails first.
inline std::string recv_until(int fd, std::string_view end) {
  std::string out;
  char c;
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

// Returns when the peer closes or a receive fails, so the peer must close after its reply.
inline std::string recv_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source gives up its descriptor, so it is closed once.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Echoes every byte back on each accepted connection until the peer half-closes.
class EchoServer {
 public:
  EchoServer() : listener_(listen_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The detached thread captures only the descriptor, so it may outlive the server object.
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(c, std::string_view(buf, static_cast<std::size_t>(n)))) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Must stay declared before `listener_`: initialising the listener writes the port here, and a
  // later initialiser would reset it to 0.
  std::uint16_t port_ = 0;
  Fd listener_;
  std::thread thread_;
};

// Answers one HTTP request with "hello" and keeps the head it received.
class OneShotOrigin {
 public:
  OneShotOrigin() : listener_(listen_loopback(port_)) {
    thread_ = std::thread([this] {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head = recv_until(c, "\r\n\r\n");
      {
        // The head is stored before the reply goes out, so a client that has the reply can rely on
        // `head()`.
        std::lock_guard lock(mu_);
        head_ = head;
      }
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      ::close(c);
    });
  }
  ~OneShotOrigin() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  // Declared before `listener_` for the same reason as in `EchoServer`.
  std::uint16_t port_ = 0;
  Fd listener_;
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. An empty or shorter reply
  // leaves the status at 0.
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// One request with "Connection: close"; `headers` are whole header lines without CRLF.
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::string>& headers = {}, const std::string& body = "") {
  Fd fd(connect_loopback(port));
  if (!fd) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // PUT and PATCH announce a length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "PUT" || method == "PATCH") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send_all(fd.get(), req);
  return parse_reply(recv_all(fd.get()));
}

// A streamed reply read chunk by chunk.
class ChunkStream {
 public:
  ChunkStream(std::uint16_t port, const std::string& target, const std::string& secret) : fd_(connect_loopback(port)) {
    send_all(fd_.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret + "\r\n\r\n");
    head_ = recv_until(fd_.get(), "\r\n\r\n");
  }
  const std::string& head() const { return head_; }
  // The next chunk's data; none at the end of the stream.
  std::optional<std::string> next() {
    std::string size_line = recv_until(fd_.get(), "\r\n");
    // Anything shorter than one digit plus CRLF means that the stream closed or timed out.
    if (size_line.size() < 3) return std::nullopt;
    // Chunk sizes are hexadecimal: "1a\r\n" loses its CRLF and gives 26.
    std::size_t size = std::stoul(size_line.substr(0, size_line.size() - 2), nullptr, 16);
    if (size == 0) return std::nullopt;
    std::string data = recv_exact(fd_.get(), size);
    // Takes the CRLF that closes the chunk; left in place, the next call would read it as an empty
    // size line and report the end.
    recv_exact(fd_.get(), 2);
    return data;
  }

 private:
  Fd fd_;
  std::string head_;
};

}  // namespace tavrix::test
