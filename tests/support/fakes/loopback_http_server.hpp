// A small HTTP/1.1 server on a loopback address for tests. Each request is handed to a handler
// that decides the raw bytes to answer, or to hold the connection open without answering (until
// the server is destroyed), or to close it at once, or to answer and wait for the next request on
// the same connection (keep-alive). Used as origin server, relay and HTTP proxy
// (it sees the absolute-form target of proxied requests and the CONNECT line). Boost.Asio
// sockets on one thread of their own, so the same server serves the native and the Windows test
// programs.
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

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
  // Send `raw`, then read the next request on the same connection.
  bool keep_alive = false;

  static HttpReply hang() { return {Action::Hang, {}, false}; }
  static HttpReply close() { return {Action::Close, {}, false}; }
  static HttpReply status(int code, const std::string& reason, const std::string& body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return {Action::Send, raw, false};
  }
  // An answer after which the connection stays open for the next request.
  static HttpReply kept(int code, const std::string& reason, const std::string& body = {}) {
    std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    return {Action::Send, raw, false, true};
  }
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const SeenRequest&)>;

  explicit LoopbackHttpServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address, ec), 0);
    if (!ec) acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) throw std::runtime_error("cannot listen");
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Closes the listener and every connection, held ones included.
  ~LoopbackHttpServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& c : open_) finish(*c);
      open_.clear();
    });
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Connections accepted so far.
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    std::string in;
    std::string out;
  };
  using Open = std::list<std::shared_ptr<Connection>>;

  void accept() {
    auto c = std::make_shared<Connection>(io_);
    acceptor_.async_accept(c->socket, [this, c](boost::system::error_code ec) {
      if (!acceptor_.is_open()) return;
      if (!ec) {
        {
          std::lock_guard lock(mu_);
          ++accepted_;
        }
        open_.push_back(c);
        read_head(std::prev(open_.end()));
      }
      accept();
    });
  }

  void read_head(Open::iterator it) {
    auto& c = **it;
    boost::asio::async_read_until(c.socket, boost::asio::dynamic_buffer(c.in), "\r\n\r\n",
                                  [this, it, keep = *it](boost::system::error_code ec, std::size_t) {
                                    if (!keep->socket.is_open()) return;  // the server is closing
                                    if (ec) return drop(it);
                                    answer(it);
                                  });
  }

  void answer(Open::iterator it) {
    auto& c = **it;
    SeenRequest req = parse(c.in);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    const HttpReply reply = handler_(req);
    if (reply.action == HttpReply::Action::Hang) return;  // held until the server closes
    if (reply.action == HttpReply::Action::Close) return drop(it);
    c.out = reply.raw;
    // What came after the head is the start of the next request (no request here has a body).
    c.in.erase(0, c.in.find("\r\n\r\n") + 4);
    boost::asio::async_write(c.socket, boost::asio::buffer(c.out),
                             [this, it, keep = *it, hang = reply.hang_after_send,
                              again = reply.keep_alive](boost::system::error_code ec, std::size_t) {
                               if (!keep->socket.is_open()) return;
                               if (again && !ec) return read_head(it);
                               if (!hang) drop(it);
                             });
  }

  static SeenRequest parse(const std::string& in) {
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
      std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    return req;
  }

  void drop(Open::iterator it) {
    finish(**it);
    open_.erase(it);
  }

  static void finish(Connection& c) {
    boost::system::error_code ec;
    c.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Open open_;  // touched only on the server's thread
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that refuses connections: bound (so no one else takes it) but not
// listening.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    namespace asio = boost::asio;
    socket_.open(asio::ip::tcp::v4());
    socket_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = socket_.local_endpoint().port();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace tavrix::test
