// An HTTPS server on 127.0.0.1 for tests, with a test certificate authority made by the openssl
// tool. Each request is handed to a handler that answers raw response bytes (or closes at once).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {

// ca.pem (the authority), leaf.pem/leaf.key (127.0.0.1 and localhost, signed by it) in `dir`.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The authority comes first because signing the leaf needs ca.pem and ca.key. The && chain stops
  // at the first step that fails.
  const std::string cmd =
      "cd '" + dir.string() + "' && " +
      "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' >/dev/null 2>&1 && " +
      "openssl req" + ec + " -keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && " +
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  // Zero means that the whole chain succeeded; a missing openssl tool also gives false.
  return std::system(cmd.c_str()) == 0;
}

struct TlsRequest {
  std::string method, target;
  std::string head;  // the whole request head, as received
};

// One thread accepts, and each connection gets a worker that serves a single request. The handler
// runs on those workers without the lock held, so it may be called concurrently and must guard any
// state it shares.
class LoopbackTlsServer {
 public:
  // Answers the raw response; an empty answer closes the connection without one.
  using Handler = std::function<std::string(const TlsRequest&)>;

  LoopbackTlsServer(const std::filesystem::path& cert_dir, Handler handler) : handler_(std::move(handler)) {
    // A client that gave up closes its end; writing to it must fail, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (cert_dir / "leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (cert_dir / "leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test certificate");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one; getsockname then tells
    // which.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because the loop and its workers use the context and the listening socket at
    // once.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackTlsServer() {
    // Set before the shutdown below, so that when accept fails because of it, the loop sees the
    // flag and ends instead of retrying.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      // Wakes workers blocked in a read or write on these connections; otherwise the joins below
      // could wait for a client.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    // The accept thread is joined first because it is the one that adds workers and descriptors.
    // After that both lists are stable and can be walked without the lock.
    accept_thread_.join();
    for (auto& t : workers_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<TlsRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Without the length header, the client learns the end of the body from the connection closing.
  static std::string response(int code, const std::string& reason, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              bool with_length = true) {
    std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    if (with_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "Connection: close\r\n\r\n" + body;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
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
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      // The head may arrive in several pieces, so the whole buffer is searched again after each
      // read. Bytes after the blank line are not passed on.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      TlsRequest req;
      req.head = in.substr(0, in.find("\r\n\r\n"));
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
      // and the target is the 2 characters from 4, "/a".
      const auto sp1 = req.head.find(' ');
      const auto sp2 = req.head.find(' ', sp1 + 1);
      req.method = req.head.substr(0, sp1);
      req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a client that has its answer can rely on the
        // request being listed.
        seen_.push_back(req);
      }
      const std::string out = handler_(req);
      std::size_t sent = 0;
      while (sent < out.size()) {
        // SSL_write takes an int length, so each call offers at most 65536 bytes: 100000 bytes go
        // as 65536 and then 34464 if each call takes all it is offered.
        const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 16)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // Sends the TLS close notice, which lets the client tell a finished answer from a cut
      // connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::shutdown(c, SHUT_RDWR);  // closed by the destructor, so that no other socket takes its number
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Guards the seen requests, and the descriptors and workers while the accept thread runs.
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<TlsRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread accept_thread_;
};

}  // namespace tavrix::test
