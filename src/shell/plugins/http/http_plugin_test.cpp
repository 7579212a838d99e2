/*
 * Checks the HTTP plugin by sending it calls as the host would and comparing two sides: the answer
 * a page would get and the request a loopback server really received. The helper servers take
 * their connections from one Acceptor, which gives each connection a thread; the tests wait on
 * conditions that those threads signal. A test prepares a request with `fetch`, sends it with
 * `fetch_send`, and then reads or cancels it by the same id, with Pending turning the asynchronous
 * reply into something to wait for. Handlers run on server threads, so whatever they capture by
 * reference has to be declared before the server.
 */
#include "shell/plugins/http/http_plugin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fakes/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- loopback servers: an origin that reads request bodies and can stream or stall answers, a
// TLS origin with a certificate from a test authority, and a CONNECT proxy ----

// Listens on an ephemeral loopback port and serves each connection on a thread of its own; on
// destruction every connection is shut down and every thread joined.
class Acceptor {
 public:
  // Setup errors in bind or listen throw before the accept thread exists, so no running thread is
  // left behind by a failed constructor.
  explicit Acceptor(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    // Close-on-exec keeps the socket out of child processes such as the openssl tool, where an
    // inherited copy would hold the port open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    // The port stays zero from the value initialisation, which asks the kernel for a free one; a
    // fixed port could collide with another process.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen");
    // The kernel chose the port during bind, so the address has to be read back before `port()`
    // can name it.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts after the port is known and all members are initialised, since it uses the
    // mutex, the flag and both lists at once.
    accept_ = std::thread([this] {
      while (true) {
        // Blocks until a client connects. The destructor's shutdown of the listening socket makes
        // this call fail, which is how the loop ends.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The lock spans the check of `stopping_` and the registration. Either this code sees the
        // flag and closes the connection, or the destructor finds it in `open_`; no connection
        // falls between the two.
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        open_.push_back(c);
        // A finished thread stays in the list until the destructor joins it.
        workers_.emplace_back([this, c] {
          serve_(c);
          // The lock is held through removal, shutdown and close. Otherwise the destructor could
          // shut down a descriptor number that was already closed and given to another socket.
          std::lock_guard l(mu_);
          std::erase(open_, c);
          ::shutdown(c, SHUT_RDWR);
          ::close(c);
        });
      }
    });
  }
  // The steps depend on their order: raise the flag and shut down the open connections, release
  // the lock, wake and join the accept thread, then join the workers. Joining under the lock would
  // deadlock, because a worker needs it to remove its connection.
  ~Acceptor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The accept thread is the one that adds workers, so it has to end before the list of workers
    // is walked.
    accept_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Also shuts down a further socket of a connection (the proxy's onward one) on destruction.
  void track(int fd) {
    // The destructor may already have walked `open_`, so the flag is checked here under the same
    // lock.
    std::lock_guard lock(mu_);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
    open_.push_back(fd);
  }
  // To be called before the socket is closed: while a number is listed, the destructor may shut it
  // down, and a closed number can be reused by another socket.
  void untrack(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
  }

 private:
  // Called on several connection threads at once, so what it touches needs its own locking.
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  // Descriptors that may still be blocking a worker, guarded by `mu_`. An entry is removed before
  // its descriptor is closed.
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

// Answers false once the peer is gone or the socket was shut down, which lets a streaming handler
// stop. Empty input succeeds without a call.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Builds a complete answer in which the length is counted in bytes. With status 404, reason "Nope"
// and body "gone" it starts "HTTP/1.1 404 Nope" and carries "Content-Length: 4". Headers are a
// list of pairs, so one name can appear twice.
std::string response(int status, const std::string& reason, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  return raw + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One request as a server received it, for comparison with what the page asked for.
struct Request {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // Tells a header sent with an empty value from one that was not sent; `header` answers an empty
  // string for both. The name has to be given in lower case.
  bool has(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
  // Answers the first value when a name is repeated.
  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
};

// Parses a request head (everything before the blank line).
Request parse_head(const std::string& head) {
  Request req;
  // Marks the end of the request line. In a head without header lines this is npos: `substr` then
  // takes the whole string and the loop below does not run.
  std::size_t pos = head.find("\r\n");
  const std::string first = head.substr(0, pos);
  // The target lies between the first and the last blank. In "GET /a HTTP/1.1" these are at 3 and
  // 6, so the target starts at 4 and is 2 characters long: "/a".
  const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each round starts with `pos` on the line break before a header. The last line has no break
  // after it, so `pos` becomes npos there and the loop ends.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    pos += 2;
    const auto e = head.find("\r\n", pos);
    // For the last line `e` is npos and the length is huge; `substr` cuts it to what is left.
    const std::string line = head.substr(pos, e - pos);
    pos = e;
    // A line without a colon becomes a name with an empty value.
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which a plain char above 127 can be.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(name, value);
  }
  return req;
}

// Declared ahead because Conn keeps a reference to its Origin, while `wait_closed` needs the
// complete class and is therefore defined below it.
class Origin;

// What a handler gets to work with for one connection. It does not own the socket: the Acceptor
// closes it once the handler has returned, so a handler that returns ends the connection.
class Conn {
 public:
  Conn(int fd, Origin& server) : fd_(fd), server_(server) {}
  // A false result means that the client has gone, and a handler that sends many pieces should
  // stop there.
  bool write(std::string_view bytes) { return send_all(fd_, bytes); }
  void answer(int status, const std::string& reason, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    write(response(status, reason, body, headers));
  }
  // Blocks until the client closes the connection (or the server stops).
  void wait_closed();

 private:
  int fd_;
  Origin& server_;
};

// Serves one request per connection: it reads head and body completely, records the request, then
// leaves the answer to the handler. Requests and closed connections are counted over the whole
// life of the server, so waits are given running totals.
class Origin {
 public:
  using Handler = std::function<void(const Request&, Conn&)>;

  // `handler_` is declared before the acceptor and so is set before the first connection can come
  // in.
  explicit Origin(Handler handler) : handler_(std::move(handler)) {}

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + path; }

  // Answers a copy made under the lock, as connection threads may be adding to the list.
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits until `n` requests have arrived.
  bool wait_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    // The 60 seconds merely bound a failing test. The condition is checked before waiting, so a
    // request that arrived earlier is not missed.
    return cv_.wait_for(lock, 60s, [&] { return seen_.size() >= n; });
  }

  // Waits (for the client's doing, not for time) until `n` connections were closed by the client.
  bool wait_peer_closed(int n) {
    std::unique_lock lock(mu_);
    // Counts connections whose handler called `wait_closed`; one that was simply answered does not
    // count.
    return cv_.wait_for(lock, 60s, [&] { return peer_closed_ >= n; });
  }

 private:
  friend class Conn;

  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    // The whole buffer is searched again after each read, so a blank line split between two reads
    // is still found.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A client that leaves before its head is complete is not recorded as a request.
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req = parse_head(in.substr(0, head_end));
    // Without a Content-Length the request is taken to have no body.
    const std::size_t length = req.has("content-length") ? std::stoul(req.header("content-length")) : 0;
    // Skips the four bytes of the blank line. What follows them arrived together with the head and
    // already belongs to the body.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler can answer, so a test that holds an answer will find its
      // request in `requests()`.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      cv_.notify_all();
    }
    Conn conn(c, *this);
    // Runs without the lock: `Conn::wait_closed` takes it later, and other connections have to go
    // on while this handler blocks.
    handler_(req, conn);
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by `mu_` and raised by `Conn::wait_closed`.
  int peer_closed_ = 0;
  std::vector<Request> seen_;
  Acceptor acceptor_{[this](int c) { serve(c); }};  // last: its threads end first
};

void Conn::wait_closed() {
  char buf[4096];
  // Discards whatever still arrives. An orderly close, a reset and a shutdown by the Acceptor all
  // end the loop, and all of them are counted.
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
  // Taken after the blocking reads, so a waiting connection does not hold up the rest of the
  // server.
  std::lock_guard lock(server_.mu_);
  ++server_.peer_closed_;
  server_.cv_.notify_all();
}

// A test certificate authority and a server certificate for 127.0.0.1 signed by it, made with the
// openssl tool; a second authority that signed nothing.
bool make_certificates(const std::filesystem::path& dir) {
  // Clients match an IP address against this extension, not against the common name. The temporary
  // stream is closed at the end of the statement, so the file is complete before openssl reads it.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  // `-nodes` leaves the keys unencrypted; a passphrase prompt would block the test.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The steps are chained with `&&`, so the first failure fails the whole command. The directory
  // stands in single quotes and must not contain one itself.
  const std::string cmd =
      "cd '" + dir.string() + "' && " +
      "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' >/dev/null 2>&1 && " +
      "openssl req -x509" + ec + " -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA' >/dev/null 2>&1 && " +
      "openssl req" + ec + " -keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && " +
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  // Also false when there is no openssl tool, which the caller takes as a reason to skip its test.
  return std::system(cmd.c_str()) == 0;
}

// An HTTPS origin that answers every request with one response.
class TlsOrigin {
 public:
  TlsOrigin(const std::filesystem::path& dir, std::string reply) : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (dir / "leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir / "leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("certificate");
    // Created last and held by pointer, because a client may connect at once and its thread needs
    // the finished TLS context.
    acceptor_ = std::make_unique<Acceptor>([this](int c) { serve(c); });
  }
  ~TlsOrigin() {
    // Joins the connection threads before the context is freed; a thread still in `serve` could
    // otherwise use a freed context.
    acceptor_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(acceptor_->port()) + path; }
  std::uint16_t port() const { return acceptor_->port(); }
  int requests() const { return requests_; }

 private:
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that rejects the certificate breaks off the handshake, so its connection is neither
    // counted nor answered.
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      // Sends the TLS closing notice, by which the client can tell a finished answer from one that
      // was cut off.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  // Atomic because connection threads raise it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::unique_ptr<Acceptor> acceptor_;
};

// An HTTP proxy that tunnels CONNECT requests to the named port on 127.0.0.1 and answers them with
// a head of its own, as real proxies do.
class ConnectProxy {
 public:
  // Plain http even for https targets: the client speaks in clear to the proxy and runs TLS inside
  // the tunnel.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve(int c) {
    std::string in;
    char buf[65536];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const Request req = parse_head(in.substr(0, in.find("\r\n\r\n")));
    {
      std::lock_guard lock(mu_);
      targets_.push_back(req.method + " " + req.target);
    }
    // The cast to void lets the answer be sent and the function left in one statement.
    if (req.method != "CONNECT") return (void)send_all(c, response(405, "Method Not Allowed", "tunnels only"));
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Registered so that destruction can shut this side down too and wake the poll below, which
    // has no time limit.
    acceptor_.track(up);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(req.target.substr(req.target.rfind(':') + 1))));
    // Success is reported after the onward connection stands. The `X-Proxy` header marks this
    // head, so a test can see whether it leaks into the page's answer.
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send_all(c, "HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n")) {
      // The two sides sit at index 0 and 1, which makes `1 - i` the opposite side of `i`.
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      bool open = true;
      while (open && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          // Hang-ups and errors are reported although only POLLIN was asked for; they go on to the
          // read, which then fails and ends the tunnel.
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          // The end of either direction closes the whole tunnel; there is no half-open state.
          open = n > 0 && send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
      }
    }
    // Taken off the list before the close, so the Acceptor cannot shut down a reused number.
    acceptor_.untrack(up);
    ::shutdown(up, SHUT_RDWR);
    ::close(up);
  }

  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  // Declared last and therefore destroyed first: its threads are joined while the mutex and the
  // list still exist.
  Acceptor acceptor_{[this](int c) { serve(c); }};
};

// ---- driving the plugin the way the host does ----

struct Answer {
  // With true, `value` is the operation's result; with false it is the error. The default is a
  // failure, which is what a wait that ran out answers.
  bool ok = false;
  json value;
};

// Collects the reply to one call. The state is shared between this object, its copies and the
// reply callback, so a reply that comes after the test dropped its Pending still writes to valid
// memory.
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}
  BridgeReply reply(const std::string& op) const {
    return BridgeReply("plugin:http|" + op, [s = state_](bool ok, std::string payload) {
      std::lock_guard lock(s->mu);
      // The payload is parsed as JSON for errors as well, so an error text has to arrive as a JSON
      // string.
      s->answer = Answer{ok, json::parse(payload)};
      s->cv.notify_all();
    });
  }
  // A snapshot: false means no answer yet, and one may arrive right after.
  bool ready() const {
    std::lock_guard lock(state_->mu);
    return state_->answer.has_value();
  }
  // Answers a copy and leaves the stored answer in place, so it can be called again.
  Answer wait() const {
    std::unique_lock lock(state_->mu);
    // The condition is checked first, so a reply given while `handle` was still running is not
    // missed.
    if (!state_->cv.wait_for(lock, 60s, [&] { return state_->answer.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *state_->answer;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_;
};

// Turns each pattern into an entry {"url": pattern} of the allow list and sets nothing else.
Scope scope_of(std::vector<std::string> allow) {
  Scope s;
  for (auto& pattern : allow) s.allow.push_back({{"url", pattern}});
  return s;
}

class HttpPluginTest : public ::testing::Test {
 protected:
  // The scope the permission table gives every http operation.
  Scope scope = scope_of({"http://*", "https://*", "http://*:*", "https://*:*"});
  ResourceTable resources;
  // Declared after the table and so destroyed before it, as the plugin's constructor demands.
  // Tests that need other options replace the pointer.
  std::unique_ptr<HttpPlugin> plugin = std::make_unique<HttpPlugin>(resources);
  std::string label = "main";  // the window whose page makes the calls

  // Makes a call without waiting, for calls that cannot finish until the test does something more.
  // The current `label` names the calling window, so changing it between calls plays another
  // window.
  Pending start(const std::string& op, json args, const Scope* with = nullptr) {
    Pending pending;
    PluginCall call{.plugin = "http",
                    .op = op,
                    .args = std::move(args),
                    .window_label = label,
                    .command_scope = with != nullptr ? with : &scope,
                    .reply = pending.reply(op)};
    // True is expected for refused requests too: a refusal comes through the reply, not through
    // this result.
    EXPECT_TRUE(plugin->handle(call));
    return pending;
  }
  Answer call(const std::string& op, json args, const Scope* with = nullptr) {
    return start(op, std::move(args), with).wait();
  }

  // fetch + fetch_send; answers the rid and the head answer.
  std::pair<std::uint32_t, Answer> send(json config, const Scope* with = nullptr) {
    auto rid = call("fetch", {{"clientConfig", std::move(config)}}, with);
    EXPECT_TRUE(rid.ok) << rid.value;
    // A refused preparation is handed back as the answer with the id 0, and nothing is sent.
    if (!rid.ok) return {0, rid};
    return {rid.value.get<std::uint32_t>(), call("fetch_send", {{"rid", rid.value}}, with)};
  }
};

// The base configuration that tests alter: no headers, and null for no body.
json get(const std::string& url) { return {{"method", "GET"}, {"url", url}, {"headers", json::array()}, {"data", nullptr}}; }

// Runs each method through the full sequence and checks the answer at the page's side and the
// request at the origin's side.
TEST_F(HttpPluginTest, SendsMethodsHeadersAndBodiesAndAnswersHeadAndText) {
  Origin origin([](const Request& r, Conn& c) {
    if (r.target == "/missing") return c.answer(404, "Nope", "gone");
    // An answer to HEAD carries no body, so none is written for it. The reason "Fine" differs from
    // the standard one on purpose of the check of `statusText` below.
    c.answer(200, "Fine", r.method == "HEAD" ? "" : "echo:" + r.body, {{"X-Reply", "a"}, {"X-Reply", "b"}});
  });
  struct Case {
    json method;
    std::optional<std::string> data;
    std::vector<std::pair<std::string, std::string>> headers;
    // The method as it should reach the server: "put" is expected to go out as "PUT".
    std::string sent_method;
    std::string text;
  };
  const Case cases[] = {
      {"GET", std::nullopt, {{"Accept", "application/json"}, {"Authorization", "Bearer s"}}, "GET", "echo:"},
      {"POST", "{\"name\":\"ExitGateway\"}", {{"Content-Type", "application/json"}}, "POST", "echo:{\"name\":\"ExitGateway\"}"},
      {"put", "δ", {}, "PUT", "echo:δ"},
      {"PUT", std::nullopt, {}, "PUT", "echo:"},
      {"DELETE", std::nullopt, {{"X-Empty", ""}}, "DELETE", "echo:"},
      {"HEAD", std::nullopt, {}, "HEAD", ""},
      {"PATCH", "x", {}, "PATCH", "echo:x"},
  };
  for (const auto& c : cases) {
    json config = get(origin.url("/thing?q=1"));
    config["method"] = c.method;
    for (auto& [k, v] : c.headers) config["headers"].push_back({k, v});
    if (c.data) config["data"] = *c.data;
    auto [rid, head] = send(config);
    ASSERT_TRUE(head.ok) << c.method << head.value;
    EXPECT_EQ(head.value["status"], 200);
    // The origin said "Fine", yet "OK" is expected: the text follows from the status code, not
    // from the line received. In the same way 404 "Nope" becomes "Not Found".
    EXPECT_EQ(head.value["statusText"], "OK");
    EXPECT_EQ(head.value["url"], origin.url("/thing?q=1"));
    EXPECT_EQ(head.value["rid"], rid);
    // A repeated header keeps both values in the order sent, under a lower-case name.
    const json expected_headers = json::array({json::array({"x-reply", "a"}), json::array({"x-reply", "b"})});
    json seen_headers = json::array();
    for (auto& h : head.value["headers"])
      if (h[0] == "x-reply") seen_headers.push_back(h);
    EXPECT_EQ(seen_headers, expected_headers);

    auto body = call("fetch_read_body", {{"rid", rid}});
    ASSERT_TRUE(body.ok) << body.value;
    EXPECT_EQ(body.value, c.text) << c.method;
    // The id is gone once the body was read.
    EXPECT_FALSE(call("fetch_read_body", {{"rid", rid}}).ok);

    // The cases run one after another, so the last recorded request is the one of this case.
    const Request seen = origin.requests().back();
    EXPECT_EQ(seen.method, c.sent_method);
    EXPECT_EQ(seen.target, "/thing?q=1");
    EXPECT_EQ(seen.body, c.data.value_or(""));
    for (auto& [k, v] : c.headers) {
      std::string low = k;
      for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Presence is checked apart from the value, because `X-Empty` has to be sent although its
      // value is empty.
      EXPECT_TRUE(seen.has(low)) << k;
      EXPECT_EQ(seen.header(low), v) << k;
    }
    // No form content type or 100-continue wait that the page did not ask for.
    if (c.headers.empty()) {
      EXPECT_FALSE(seen.has("content-type")) << c.method;
    }
    EXPECT_FALSE(seen.has("expect"));
    // Holds for a PUT without data as well, which has to declare a length of 0.
    if (c.sent_method == "PUT" || c.sent_method == "POST") {
      EXPECT_EQ(seen.header("content-length"), std::to_string(seen.body.size()));
    }
  }

  // A failure status is an answer like any other.
  auto [rid, head] = send(get(origin.url("/missing")));
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.value["status"], 404);
  EXPECT_EQ(head.value["statusText"], "Not Found");
  EXPECT_EQ(call("fetch_read_body", {{"rid", rid}}).value, "gone");
}

TEST_F(HttpPluginTest, StreamsALargeBodyAndReplacesInvalidUtf8) {
  // The large body is 20 pieces of 1048576 bytes, 20971520 bytes in total.
  constexpr std::size_t kChunk = 1u << 20, kChunks = 20;
  std::string chunk(kChunk, 'x');
  // Places a varying letter every 997 bytes, so lost or shifted bytes show up in the comparison.
  // At offset 997 the remainder by 26 is 9, which gives 'j'.
  for (std::size_t i = 0; i < kChunk; i += 997) chunk[i] = static_cast<char>('a' + i % 26);
  Origin origin([&](const Request& r, Conn& c) {
    if (r.target == "/bytes") return c.answer(200, "OK", "ok\xff\xfe end \xe4\xb8");
    // The head first, then the body in pieces as a slow server would send it.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kChunk * kChunks) +
            "\r\nConnection: close\r\n\r\n");
    for (std::size_t i = 0; i < kChunks; ++i)
      if (!c.write(chunk)) return;
  });

  auto [rid, head] = send(get(origin.url("/large")));
  ASSERT_TRUE(head.ok);
  auto body = call("fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(body.ok);
  // A reference into `body`, which saves copying the 20 MiB and is valid as long as `body` is.
  const auto& text = body.value.get_ref<const std::string&>();
  ASSERT_EQ(text.size(), kChunk * kChunks);
  // Comparing piece by piece lets a failure name the place instead of printing the whole text.
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ(text.compare(i * kChunk, kChunk, chunk), 0) << "chunk " << i;

  auto [rid2, head2] = send(get(origin.url("/bytes")));
  ASSERT_TRUE(head2.ok);
  // Three replacement characters are expected: one each for the bytes ff and fe, and a single one
  // for the two bytes at the end that begin a character of three.
  EXPECT_EQ(call("fetch_read_body", {{"rid", rid2}}).value, "ok\xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd");
}

// Gathers six bits per character and emits a byte whenever eight are there. For "QUI=" the values
// 16 and 20 give 12 bits and the byte 'A' with 4 left over; 8 makes these 10 bits and gives 'B';
// the padding then stops the loop.
std::string unbase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    const int v = value(c);
    // Padding has no value and ends the input; the fewer than eight bits left by then are filler.
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already used stay in `acc` above the current ones, so the mask is needed to cut out
      // the byte.
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The handler sends its second piece and its end when the test advances `step`, so the test
// decides what has arrived at each read.
TEST_F(HttpPluginTest, ChunkedReadsFollowAnEndlessBodyByteForByte) {
  // A character of three bytes cut after its first byte, as a stream may deliver it.
  const std::string first = "{\"payload\":\"\xe6", second = "\x8b\xa8\"}\n";
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  auto wait_step = [&](int n) {
    std::unique_lock lock(mu);
    // The limit lets the handler go on when the test gave up early; otherwise the origin's
    // destructor would wait for this thread forever.
    cv.wait_for(lock, 5s, [&] { return step >= n; });
  };
  Origin origin([&](const Request& r, Conn& c) {
    // Writes one piece of the chunked coding: the size in hexadecimal, a line break, the data, a
    // line break. "abc" becomes "3\r\nabc\r\n".
    const auto chunk = [&](const std::string& data) { return c.write(fmt::format("{:x}\r\n{}\r\n", data.size(), data)); };
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    if (r.target == "/short") {
      chunk("abc");
      // A piece of size zero ends the body.
      c.write("0\r\n\r\n");
      return;
    }
    chunk(first);
    wait_step(1);
    chunk(second);
    wait_step(2);
    c.write("0\r\n\r\n");
  });
  auto advance = [&] {
    std::lock_guard lock(mu);
    ++step;
    cv.notify_all();
  };

  auto [rid, head] = send(get(origin.url("/logs")));
  ASSERT_TRUE(head.ok) << head.value;
  // The first read gets what arrived, the cut character as it came, and the body goes on.
  auto a = call("fetch_read_body", {{"rid", rid}, {"chunked", true}});
  ASSERT_TRUE(a.ok) << a.value;
  // The lone first byte of the cut character survives because this form carries base64; read as
  // text it would be replaced.
  EXPECT_EQ(unbase64(a.value["data"]), first);
  EXPECT_EQ(a.value["done"], false);
  // A read with nothing there waits for the next bytes.
  auto pending = start("fetch_read_body", {{"rid", rid}, {"chunked", true}});
  // Gives a read that wrongly answers at once the time to do so. A slow machine cannot make the
  // check fail, as the server sends nothing before `advance`.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pending.ready());
  advance();
  auto b = pending.wait();
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(unbase64(b.value["data"]), second);
  EXPECT_EQ(b.value["done"], false);
  advance();
  auto end = call("fetch_read_body", {{"rid", rid}, {"chunked", true}});
  ASSERT_TRUE(end.ok) << end.value;
  // All bytes were handed out before, so the end comes as an empty piece.
  EXPECT_EQ(end.value["data"], "");
  EXPECT_EQ(end.value["done"], true);
  EXPECT_FALSE(call("fetch_read_body", {{"rid", rid}, {"chunked", true}}).ok) << "the id is gone at the end";

  // A body that ended before the first read comes whole, marked done.
  auto [rid2, head2] = send(get(origin.url("/short")));
  ASSERT_TRUE(head2.ok);
  std::string got;
  // The data and the end may come in one read or in several, so the pieces are added up; the bound
  // keeps a body that is never done from looping on.
  for (int i = 0; i < 10; ++i) {
    auto part = call("fetch_read_body", {{"rid", rid2}, {"chunked", true}});
    ASSERT_TRUE(part.ok) << part.value;
    got += unbase64(part.value["data"]);
    if (part.value["done"] == true) break;
  }
  EXPECT_EQ(got, "abc");
}

// The origin offers 50 lines of 100 bytes, five times the bound of 1000, and the test reads
// nothing until the connection was closed.
TEST_F(HttpPluginTest, UnreadBytesOfAStreamAreBounded) {
  HttpTransferOptions options;
  options.max_body = 1000;
  plugin = std::make_unique<HttpPlugin>(resources, options);
  Origin origin([](const Request&, Conn& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    const std::string line(100, 'x');
    // The client may close while lines are still being written: that counts as its close too.
    for (int i = 0; i < 50; ++i)
      if (!c.write(fmt::format("{:x}\r\n{}\r\n", line.size(), line))) break;
    c.wait_closed();
  });
  auto [rid, head] = send(get(origin.url("/logs")));
  ASSERT_TRUE(head.ok);
  ASSERT_TRUE(origin.wait_peer_closed(1)) << "the stream is stopped once too much is unread";
  // What arrived within the bound is still handed out, then the failure.
  std::size_t got = 0;
  Answer last;
  // How many reads the kept bytes take depends on how they arrived, so the loop runs until the
  // failure, at most ten times.
  for (int i = 0; i < 10; ++i) {
    last = call("fetch_read_body", {{"rid", rid}, {"chunked", true}});
    if (!last.ok) break;
    got += unbase64(last.value["data"]).size();
  }
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.value, "response body exceeds 1000 bytes");
  // An upper limit is all that can be checked, as the cut falls where a received piece would have
  // crossed the bound.
  EXPECT_LE(got, 1000u);
}

TEST_F(HttpPluginTest, RefusesBadRequestsBeforeAnythingIsSent) {
  Origin origin([](const Request&, Conn& c) { c.answer(200, "OK", ""); });
  const std::string ok_url = origin.url("/x");
  // The origin speaks http, so this scope shuts out an address that is otherwise fine.
  const Scope narrow = scope_of({"https://*"});
  struct Case {
    const char* what;
    json config;
    const Scope* scope;
    std::string why;  // part of the error text
  };
  // A merge patch replaces the members it names, arrays as a whole, and keeps the rest. An empty
  // object leaves the valid request unchanged.
  auto with = [&](json patch) {
    json config = get(ok_url);
    config.merge_patch(patch);
    return config;
  };
  const Case cases[] = {
      {"ftp scheme", with({{"url", "ftp://127.0.0.1/x"}}), nullptr, "scheme ftp"},
      {"file scheme", with({{"url", "file:///etc/hostname"}}), nullptr, "scheme file"},
      {"data scheme", with({{"url", "data:text/plain,hi"}}), nullptr, "scheme data"},
      {"relative URL", with({{"url", "/x"}}), nullptr, "invalid URL"},
      {"outside the scope", with(json::object()), &narrow, "scope"},
      {"CR LF in a value", with({{"headers", json::array({json::array({"X-A", "1\r\nX-Injected: 1"})})}}), nullptr, "header value"},
      {"LF in a value", with({{"headers", json::array({json::array({"X-A", "1\nX-Injected: 1"})})}}), nullptr, "header value"},
      {"NUL in a value", with({{"headers", json::array({json::array({"X-A", std::string("1\0" "2", 3)})})}}), nullptr, "header value"},
      {"CR LF in a name", with({{"headers", json::array({json::array({"X-A\r\nX-Injected", "1"})})}}), nullptr, "header name"},
      {"colon in a name", with({{"headers", json::array({json::array({"X-A: 1", "1"})})}}), nullptr, "header name"},
      {"GET with a body", with({{"data", "x"}}), nullptr, "body"},
      {"CONNECT method", with({{"method", "CONNECT"}}), nullptr, "method"},
      {"method with a blank", with({{"method", "GET /evil HTTP/1.1\r\n"}}), nullptr, "method"},
      {"unknown proxy kind", with({{"proxy", {{"socks", {{"url", "socks5://127.0.0.1:1"}}}}}}), nullptr, "proxy"},
      {"proxy of a strange scheme", with({{"proxy", {{"all", {{"url", "file:///tmp/p"}}}}}}), nullptr, "proxy"},
  };
  for (const auto& c : cases) {
    auto answer = call("fetch", {{"clientConfig", c.config}}, c.scope);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_NE(answer.value.dump().find(c.why), std::string::npos) << c.what << ": " << answer.value;
  }
  // Without a scope for the call nothing is allowed.
  {
    Pending pending;
    PluginCall call{.plugin = "http", .op = "fetch", .args = {{"clientConfig", get(ok_url)}}, .reply = pending.reply("fetch")};
    plugin->handle(call);
    EXPECT_FALSE(pending.wait().ok);
  }
  EXPECT_TRUE(origin.requests().empty());
  // Control: the same request with the full scope goes through.
  auto [rid, head] = send(get(ok_url));
  EXPECT_TRUE(head.ok) << head.value;
}

TEST_F(HttpPluginTest, FollowsRedirectsCheckingEveryHop) {
  // Another port makes this another origin. It echoes the authorization it received, so
  // credentials carried across would appear in the text.
  Origin other([](const Request& r, Conn& c) { c.answer(200, "OK", "other:" + r.header("authorization")); });
  Origin origin([&](const Request& r, Conn& c) {
    auto redirect = [&](int code, const std::string& to) { c.answer(code, "Redirect", "", {{"Location", to}}); };
    if (r.target == "/in/a") return redirect(302, "/in/b");
    // A relative target, resolved against the redirecting address: "c?x=1" seen from "/in/b" leads
    // to "/in/c?x=1".
    if (r.target == "/in/b") return redirect(307, "c?x=1");
    if (r.target == "/in/c?x=1") return c.answer(200, "OK", r.method + ":" + r.body + ":" + r.header("authorization"));
    if (r.target == "/in/post") return redirect(303, "/in/c?x=1");
    if (r.target == "/in/keep") return redirect(308, "/in/c?x=1");
    // The same server, but a path that the scope below does not cover.
    if (r.target == "/in/out") return redirect(302, "/out/x");
    if (r.target == "/in/ftp") return redirect(302, "ftp://127.0.0.1/x");
    if (r.target == "/in/other") return redirect(301, other.url("/y"));
    if (r.target == "/in/loop") return redirect(302, "/in/loop");
    c.answer(200, "OK", "reached " + r.target);
  });
  // Covers the whole of the other server, so the redirect to it is followed and the credentials
  // can be checked.
  const Scope in_only = scope_of({origin.url("/in/*"), other.url("/*")});

  struct Case {
    std::string path;
    json method;
    json data;
    // Without a value the plugin's own limit applies; 0 means that redirects are not followed.
    std::optional<json> max_redirects;
    std::string final_path;  // empty: the send fails
    std::string text;
  };
  const Case cases[] = {
      {"/in/a", "GET", nullptr, std::nullopt, "/in/c?x=1", "GET::Bearer s"},
      // 303 turns a POST into a GET without body; 308 keeps both.
      {"/in/post", "POST", "payload", std::nullopt, "/in/c?x=1", "GET::Bearer s"},
      {"/in/keep", "POST", "payload", std::nullopt, "/in/c?x=1", "POST:payload:Bearer s"},
      // The credentials stay with their origin.
      {"/in/other", "GET", nullptr, std::nullopt, "other", "other:"},
      {"/in/out", "GET", nullptr, std::nullopt, "", ""},
      {"/in/ftp", "GET", nullptr, std::nullopt, "", ""},
      {"/in/loop", "GET", nullptr, 3, "", ""},
      // No following: the redirect answer is the response.
      {"/in/a", "GET", nullptr, 0, "/in/a", ""},
  };
  for (const auto& c : cases) {
    json config = get(origin.url(c.path));
    config["method"] = c.method;
    config["data"] = c.data;
    config["headers"] = json::array({json::array({"Authorization", "Bearer s"})});
    if (c.max_redirects) config["maxRedirections"] = *c.max_redirects;
    auto [rid, head] = send(config, &in_only);
    if (c.final_path.empty()) {
      EXPECT_FALSE(head.ok) << c.path;
      EXPECT_FALSE(call("fetch_cancel", {{"rid", rid}}).ok) << "the id is gone";
      continue;
    }
    ASSERT_TRUE(head.ok) << c.path << head.value;
    // The head names the address reached last, not the one asked for.
    EXPECT_EQ(head.value["url"], c.final_path == "other" ? other.url("/y") : origin.url(c.final_path)) << c.path;
    if (!c.text.empty()) {
      EXPECT_EQ(call("fetch_read_body", {{"rid", rid}}).value, c.text) << c.path;
    } else {
      EXPECT_EQ(head.value["status"], 302);
    }
  }
  // The refused hops were never contacted.
  for (const auto& r : origin.requests()) EXPECT_FALSE(r.target.starts_with("/out")) << r.target;
}

TEST_F(HttpPluginTest, CancelEndsTheRequestAtEveryStage) {
  Origin origin([](const Request& r, Conn& c) {
    if (r.target == "/head-never") return c.wait_closed();
    if (r.target == "/body-never") {
      // Announces a million bytes and sends seven, so the body stays incomplete until the
      // connection ends.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
      return c.wait_closed();
    }
    c.answer(200, "OK", "whole");
  });

  // Prepared only: the id goes, nothing is sent.
  {
    auto rid = call("fetch", {{"clientConfig", get(origin.url("/prepared"))}});
    EXPECT_TRUE(call("fetch_cancel", {{"rid", rid.value}}).ok);
    EXPECT_FALSE(call("fetch_send", {{"rid", rid.value}}).ok);
  }
  // Waiting for the head: the send fails with the cancellation and the connection closes.
  {
    auto rid = call("fetch", {{"clientConfig", get(origin.url("/head-never"))}});
    auto head = start("fetch_send", {{"rid", rid.value}});
    // Without this wait the cancellation could come before the request had reached the server.
    ASSERT_TRUE(origin.wait_requests(1));
    EXPECT_FALSE(head.ready());
    EXPECT_TRUE(call("fetch_cancel", {{"rid", rid.value}}).ok);
    EXPECT_EQ(head.wait().value, "request cancelled");
    EXPECT_TRUE(origin.wait_peer_closed(1));
  }
  // A body that never ends, read whole or followed piece by piece, with a read waiting or between
  // two reads: the transfer stops and its connection closes; a waiting read fails with the
  // cancellation.
  struct Reading {
    const char* what;
    bool followed;  // chunked reads; the first one takes what has arrived
    bool waiting;   // a read waits for more when the request is cancelled
  };
  const Reading readings[] = {{"whole, waiting", false, true}, {"followed, waiting", true, true}, {"followed, between reads", true, false}};
  // The connection that waited for its head is already counted, so the six rounds below expect the
  // totals 2 to 7.
  int closed = 1;
  for (const char* op : {"fetch_cancel", "fetch_cancel_body"}) {
    for (const auto& reading : readings) {
      SCOPED_TRACE(std::string(op) + ", " + reading.what);
      auto [rid, head] = send(get(origin.url("/body-never")));
      ASSERT_TRUE(head.ok);
      if (reading.followed) {
        // Takes the bytes that have arrived, so that the next read finds none and has to wait.
        auto first = call("fetch_read_body", {{"rid", rid}, {"chunked", true}});
        ASSERT_TRUE(first.ok) << first.value;
        EXPECT_EQ(first.value["done"], false);
      }
      std::optional<Pending> body;
      if (reading.waiting) body = start("fetch_read_body", {{"rid", rid}, {"chunked", reading.followed}});
      EXPECT_FALSE(body && body->ready());
      EXPECT_TRUE(call(op, {{"rid", rid}}).ok);
      if (body) {
        EXPECT_EQ(body->wait().value, "request cancelled");
      }
      EXPECT_TRUE(origin.wait_peer_closed(++closed));
      EXPECT_EQ(plugin->running(), 0u);
      EXPECT_FALSE(call("fetch_cancel", {{"rid", rid}}).ok) << "the id is gone";
    }
  }
  // An unread, complete body is dropped; a body cannot be dropped before there is one.
  {
    auto [rid, head] = send(get(origin.url("/whole")));
    EXPECT_TRUE(call("fetch_cancel_body", {{"rid", rid}}).ok);
    EXPECT_FALSE(call("fetch_read_body", {{"rid", rid}}).ok);
    auto prepared = call("fetch", {{"clientConfig", get(origin.url("/whole"))}});
    EXPECT_FALSE(call("fetch_cancel_body", {{"rid", prepared.value}}).ok);
  }
  for (const auto& r : origin.requests()) EXPECT_NE(r.target, "/prepared");
}

// Two windows hold requests at different stages; resetting one must end its three and leave the
// other's alone.
TEST_F(HttpPluginTest, APageResetEndsEveryRequestOfThatWindowAndNoOther) {
  Origin origin([](const Request& r, Conn& c) {
    if (r.target == "/head-never") return c.wait_closed();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
    c.wait_closed();
  });

  // The log window's page: a stream being read, a request waiting for its head, one prepared.
  label = "sing-box-log";
  auto [stream, head] = send(get(origin.url("/stream")));
  ASSERT_TRUE(head.ok);
  auto body = start("fetch_read_body", {{"rid", stream}});
  auto waiting = call("fetch", {{"clientConfig", get(origin.url("/head-never"))}});
  auto waiting_head = start("fetch_send", {{"rid", waiting.value}});
  auto prepared = call("fetch", {{"clientConfig", get(origin.url("/prepared"))}});
  // The main window's page: a stream of its own.
  label = "main";
  auto [kept, kept_head] = send(get(origin.url("/stream")));
  ASSERT_TRUE(kept_head.ok);
  // Three and not four: the two streams and the request waiting for its head. The prepared one is
  // not sent.
  ASSERT_TRUE(origin.wait_requests(3));
  EXPECT_EQ(plugin->running(), 3u);

  plugin->page_reset("sing-box-log");
  EXPECT_EQ(body.wait().value, "request cancelled");
  EXPECT_EQ(waiting_head.wait().value, "request cancelled");
  EXPECT_TRUE(origin.wait_peer_closed(2)) << "both connections of the log window are closed";
  EXPECT_EQ(plugin->running(), 1u);
  EXPECT_FALSE(call("fetch_send", {{"rid", prepared.value}}).ok) << "the prepared request is gone";
  // The id still in the table is that of the main window's stream; the other three were released.
  EXPECT_EQ(resources.size(), 1u);

  // Read in pieces, because a read of the whole body would wait for an end that does not come.
  auto part = call("fetch_read_body", {{"rid", kept}, {"chunked", true}});
  EXPECT_TRUE(part.ok) << "the main window's stream runs on";
  EXPECT_TRUE(call("fetch_cancel", {{"rid", kept}}).ok);
  for (const auto& r : origin.requests()) EXPECT_NE(r.target, "/prepared");
}

TEST_F(HttpPluginTest, NoRequestWaitsForEver) {
  Origin origin([](const Request& r, Conn& c) {
    // The first hop is answered at once and the second never is, so the limit has to hold across
    // the redirect.
    if (r.target == "/redirect") return c.answer(302, "Found", "", {{"Location", "/head-never"}});
    if (r.target == "/body-never") c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
    c.wait_closed();  // the head or the rest of the body never comes
  });
  // Without a limit of the page's own the plugin's default holds (30 s in the product).
  HttpTransferOptions options;
  options.default_timeout = 300ms;
  plugin = std::make_unique<HttpPlugin>(resources, options);
  auto with_timeout = [&](const std::string& path, std::optional<int> ms) {
    json config = get(origin.url(path));
    // Left out when there is no value, which makes the default of 300 ms apply. The error texts
    // tell the two limits apart.
    if (ms) config["timeout"] = *ms;
    return config;
  };
  struct Case {
    const char* path;
    std::optional<int> page_timeout;
    const char* error;
  } cases[] = {
      {"/head-never", 200, "request timed out after 200 ms"},
      {"/head-never", std::nullopt, "request timed out after 300 ms"},
      {"/redirect", 200, "request timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    auto [rid, head] = send(with_timeout(c.path, c.page_timeout));
    EXPECT_FALSE(head.ok) << c.path;
    EXPECT_EQ(head.value, c.error) << c.path;
  }
  // The limit covers the body too: its read fails once the time is up.
  auto [rid, head] = send(with_timeout("/body-never", 200));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(call("fetch_read_body", {{"rid", rid}}).value, "request timed out after 200 ms");
  // The three cases and the body read end in one waiting connection each. The connection that
  // answered with the redirect is not counted.
  EXPECT_TRUE(origin.wait_peer_closed(4));  // every connection was given up
  // A negative limit is refused while preparing, before anything is sent.
  EXPECT_FALSE(call("fetch", {{"clientConfig", with_timeout("/x", -1)}}).ok);
}

TEST_F(HttpPluginTest, StoppingThePluginAnswersPendingCalls) {
  Origin origin([](const Request&, Conn& c) { c.wait_closed(); });
  auto rid = call("fetch", {{"clientConfig", get(origin.url("/"))}});
  auto head = start("fetch_send", {{"rid", rid.value}});
  // Destroys the plugin with the call still open; the reply has to come out of that, since nothing
  // else would give one.
  plugin.reset();
  const auto answer = head.wait();
  EXPECT_FALSE(answer.ok);
}

TEST_F(HttpPluginTest, ProxyAndNoProxyList) {
  // The loopback proxy answers absolute-form requests itself and names the target it saw.
  test::LoopbackHttpServer proxy([](const test::SeenRequest& r) { return test::HttpReply::status(200, "OK", "via proxy " + r.target); });
  Origin origin([](const Request& r, Conn& c) { c.answer(200, "OK", "direct " + r.target); });
  const std::string proxy_url = proxy.base_url();
  struct Case {
    std::string url;
    json proxy;
    // The cases with port 1 of loopback name a proxy that is not expected to answer, so a direct
    // answer shows it was bypassed.
    std::string text;
  };
  // Names under `.test` are reserved and do not resolve publicly, so an answer shows that the name
  // was passed to the proxy unresolved.
  const Case cases[] = {
      {"http://tavrix.test/a?b", {{"all", {{"url", proxy_url}}}}, "via proxy http://tavrix.test/a?b"},
      {"http://tavrix.test/h", {{"http", {{"url", proxy_url}}}}, "via proxy http://tavrix.test/h"},
      // The shape the control-interface client sends: loopback bypasses the proxy.
      {origin.url("/control"), {{"all", {{"url", proxy_url}, {"noProxy", "127.0.0.1, ::1, localhost"}}}}, "direct /control"},
      {origin.url("/dead"), {{"all", {{"url", "http://127.0.0.1:1"}, {"noProxy", "127.0.0.1, ::1, localhost"}}}}, "direct /dead"},
      {origin.url("/listed-other"), {{"all", {{"url", proxy_url}, {"noProxy", "localhost"}}}},
       "via proxy " + origin.url("/listed-other")},
      // An https-only proxy leaves http direct.
      {origin.url("/https-only"), {{"https", {{"url", "http://127.0.0.1:1"}}}}, "direct /https-only"},
  };
  for (const auto& c : cases) {
    json config = get(c.url);
    config["proxy"] = c.proxy;
    auto [rid, head] = send(config);
    ASSERT_TRUE(head.ok) << c.url << head.value;
    EXPECT_EQ(call("fetch_read_body", {{"rid", rid}}).value, c.text) << c.url;
  }
}

// The same origin is reached directly, through a tunnel, and with an authority that did not sign
// its certificate.
TEST_F(HttpPluginTest, HttpsWithTheTestAuthorityDirectAndThroughAConnectTunnel) {
  test::TempDir dir;
  if (!make_certificates(dir.path())) GTEST_SKIP() << "openssl tool not available";
  TlsOrigin origin(dir.path(), response(201, "Created", "{\"tls\":true}", {{"X-Origin", "yes"}}));
  ConnectProxy proxy;
  struct Case {
    const char* what;
    std::filesystem::path ca;
    json proxy;
    bool trusted;
  };
  const Case cases[] = {
      {"direct", dir.path() / "ca.pem", nullptr, true},
      // The head is the origin's, not the proxy's answer to CONNECT.
      {"tunnel", dir.path() / "ca.pem", {{"all", {{"url", proxy.url()}}}}, true},
      {"unknown authority", dir.path() / "other.pem", nullptr, false},
  };
  for (const auto& c : cases) {
    // The authority file is an option of the plugin, not of a request, so each case gets a new
    // plugin.
    HttpTransferOptions options;
    options.ca_file = c.ca.string();
    plugin = std::make_unique<HttpPlugin>(resources, options);
    json config = get(origin.url("/t.json"));
    if (!c.proxy.is_null()) config["proxy"] = c.proxy;
    auto [rid, head] = send(config);
    if (!c.trusted) {
      EXPECT_FALSE(head.ok) << c.what;
      continue;
    }
    ASSERT_TRUE(head.ok) << c.what << head.value;
    // The proxy answers CONNECT with 200, so 201 can only be the origin's status.
    EXPECT_EQ(head.value["status"], 201) << c.what;
    EXPECT_EQ(head.value["url"], origin.url("/t.json"));
    bool from_origin = false, from_proxy = false;
    for (auto& h : head.value["headers"]) {
      from_origin = from_origin || h[0] == "x-origin";
      from_proxy = from_proxy || h[0] == "x-proxy";
    }
    EXPECT_TRUE(from_origin && !from_proxy) << c.what << head.value;
    EXPECT_EQ(call("fetch_read_body", {{"rid", rid}}).value, "{\"tls\":true}") << c.what;
  }
  // Two of three: the client with the unknown authority gives up in the handshake, before a
  // request is counted.
  EXPECT_EQ(origin.requests(), 2);
  // Exactly one tunnel was opened, and to the origin's own port; the direct cases did not touch
  // the proxy.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(origin.port())});
}

}  // namespace
}  // namespace tavrix::shell::plugins
