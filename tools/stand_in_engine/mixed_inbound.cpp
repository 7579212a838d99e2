// The local proxy inbound: SOCKS4/4a and SOCKS5 (no authentication, CONNECT) and HTTP (CONNECT
// and plain requests in absolute form), told apart by the first byte. Every connection goes out
// directly, and only to loopback destinations: this engine never reaches beyond the machine.

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_head.hpp"
#include "runtime.hpp"

namespace tavrix::standin {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
// Errors arrive as the first tuple element instead of being thrown, so each caller has to test it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Caps what http() buffers while looking for the end of the head; reaching it is answered with
// 431.
constexpr std::size_t kMaxHead = 64 * 1024;

// The kinds are kept apart because SOCKS5 has a reply code for each and HTTP answers not_allowed
// with its own status.
enum class DialError { none, not_allowed, refused, unreachable, other };

// The text is empty on success; on failure it goes into the log and, for HTTP clients, into the
// error body.
struct DialResult {
  DialError error = DialError::none;
  std::string text;
};

bool loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// The length test refuses a bare ".localhost" (10 characters), while "a.localhost" (11) passes.
// The leading dot keeps "notlocalhost" out.
bool local_name(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0);
}

// A colon in the host means an IPv6 literal, which gets brackets: "::1" and 80 become "[::1]:80".
std::string authority(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Connects `out` to host:port, which must be a loopback address or a name of this machine.
asio::awaitable<DialResult> dial(tcp::socket& out, const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  // The error code only tells a literal address from a name; a failure here leads to the name
  // check, not to an error.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!loopback(literal)) co_return DialResult{DialError::not_allowed, "this engine forwards only to loopback destinations"};
    candidates.emplace_back(literal, port);
  } else if (local_name(host)) {
    tcp::resolver resolver(out.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) co_return DialResult{DialError::unreachable, fmt::format("lookup {}: {}", host, rec.message())};
    // A permitted name may still resolve to other addresses, so each result is checked and only
    // loopback ones are tried.
    for (const auto& r : results) {
      if (loopback(r.endpoint().address())) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) co_return DialResult{DialError::not_allowed, "this engine forwards only to loopback destinations"};
  } else {
    co_return DialResult{DialError::not_allowed, "this engine forwards only to loopback destinations"};
  }
  // The candidates are tried in turn, and a failure carries the error of the last attempt.
  auto [cec, ep] = co_await asio::async_connect(out, candidates, use_tuple);
  if (!cec) co_return DialResult{};
  // Refusal gets fixed wording because the system's own message differs between platforms.
  std::string text = fmt::format("dial tcp {}: connect: {}", authority(host, port),
                                 cec == asio::error::connection_refused ? "connection refused" : cec.message());
  if (cec == asio::error::connection_refused) co_return DialResult{DialError::refused, text};
  if (cec == asio::error::host_unreachable || cec == asio::error::network_unreachable)
    co_return DialResult{DialError::unreachable, text};
  co_return DialResult{DialError::other, text};
}

// Copies one direction until its end, then half-closes the other side.
asio::awaitable<void> pipe(Runtime& rt, std::uint64_t conn, tcp::socket& from, tcp::socket& to, bool upload) {
  std::array<char, 16 * 1024> data{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data.data(), n), use_tuple);
      if (wec) break;
      // Counted after the write, so the totals hold only bytes that were passed on.
      rt.count(conn, upload ? n : 0, upload ? 0 : n);
    }
    // End of stream also arrives as an error, so this is the normal way out of the loop.
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Only sending is shut down: the receiver sees the end of the data but can still answer through
  // the other direction.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves one accepted client. run() picks the protocol from the first byte, the handler parses the
// request and calls open(), and relay() then copies both ways. The handlers share buf_, which
// holds bytes read from the client but not yet consumed: each erases what it has parsed, and
// relay() forwards the rest. Registered closers capture `this`, so they must be removed before the
// session is destroyed.
class Session {
 public:
  Session(std::shared_ptr<Runtime> rt, InboundSpec inbound, tcp::socket socket)
      : rt_(std::move(rt)), inbound_(std::move(inbound)), client_(std::move(socket)), remote_(client_.get_executor()) {
    static std::mt19937 ids{std::random_device{}()};
    id_ = ids();
    // An inbound without a tag is named by its type, as in "inbound/mixed[mixed]".
    name_ = fmt::format("inbound/{}[{}]", inbound_.type, inbound_.tag.empty() ? inbound_.type : inbound_.tag);
  }

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    // The client may already be gone; the source is then logged as an empty address with port 0.
    auto peer = client_.remote_endpoint(ec);
    source_ip_ = ec ? std::string() : peer.address().to_string();
    source_port_ = ec ? 0 : peer.port();
    log(Level::info, fmt::format("{}: inbound connection from {}", name_, authority(source_ip_, source_port_)));
    // Registered before the first read, so that Runtime::close() can also end a session whose
    // client never sends anything.
    closer_ = rt_->track([this] { close(); });
    // The destructor runs on each co_return and on exceptions, so the closer never outlives the
    // session it points to.
    struct Untrack {
      Runtime& rt;
      std::uint64_t id;
      ~Untrack() { rt.untrack(id); }
    } guard{*rt_, closer_};

    std::array<char, 4096> first_read{};
    auto [rec, n] = co_await client_.async_read_some(asio::buffer(first_read), use_tuple);
    if (rec || n == 0) co_return;
    // The read may have brought more than the first byte, even a whole handshake; all of it is
    // kept for the handlers.
    buf_.assign(first_read.data(), n);
    unsigned char first = static_cast<unsigned char>(buf_[0]);
    // Each single-protocol type switches the other protocol off; a mixed inbound leaves both on.
    bool socks_ok = inbound_.type != "http";
    bool http_ok = inbound_.type != "socks";
    // The SOCKS version bytes 5 and 4 lie far below 'A' (0x41), so they cannot be confused with
    // the start of an HTTP method.
    if (first == 0x05 && socks_ok) {
      co_await socks5();
    } else if (first == 0x04 && socks_ok) {
      co_await socks4();
    } else if (http_ok && first >= 'A' && first <= 'Z') {
      co_await http();
    } else {
      log(Level::error, fmt::format("{}: process connection from {}: unknown protocol", name_, authority(source_ip_, source_port_)));
    }
  }

 private:
  void log(Level level, std::string_view text) {
    rt_->log().write(level, fmt::format("{} {}", rt_->connection_prefix(id_, started_), text));
  }

  // Closing makes pending reads and writes complete with an error, which lets the coroutines
  // finish by themselves. The error code overloads keep this from throwing when a socket is
  // already closed or was never opened.
  void close() {
    boost::system::error_code ec;
    client_.close(ec);
    remote_.close(ec);
  }

  // Reads until `buf_` holds at least `n` bytes.
  asio::awaitable<bool> fill(std::size_t n) {
    // Returns at once when earlier reads brought enough. Reading may move the string's storage, so
    // pointers into buf_ must be taken again after each call.
    while (buf_.size() < n) {
      auto [ec, got] = co_await asio::async_read(client_, asio::dynamic_buffer(buf_), asio::transfer_exactly(n - buf_.size()),
                                                 use_tuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  // The data is not copied, so it must live until the write ends; awaiting the call in the same
  // expression keeps a temporary alive that long.
  asio::awaitable<bool> send(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(client_, asio::buffer(data), use_tuple);
    co_return !ec;
  }

  // Remembers the destination for the record relay() makes. It sends the client nothing, because
  // each protocol words success and failure in its own way.
  asio::awaitable<DialResult> open(const std::string& host, std::uint16_t port) {
    host_ = host;
    port_ = port;
    log(Level::info, fmt::format("{}: inbound connection to {}", name_, authority(host, port)));
    DialResult r = co_await dial(remote_, host, port);
    if (r.error != DialError::none) {
      log(Level::error, fmt::format("connection: open connection to {} using outbound/direct[direct]: {}",
                                    authority(host, port), r.text));
    } else {
      log(Level::info, fmt::format("outbound/direct[direct]: outbound connection to {}", authority(host, port)));
    }
    co_return r;
  }

  // Needs remote_ connected and any handshake reply already sent, since from here on the client
  // receives the destination's bytes unchanged.
  asio::awaitable<void> relay() {
    ConnectionRecord rec;
    // Runtime::close_connection() finds a connection by this text. With id_ 0x1a2b and no traffic
    // yet it is "00001a2b-standin-000000000000".
    rec.id = fmt::format("{:08x}-standin-{:012x}", id_, rt_->upload_total() + rt_->download_total());
    rec.inbound = fmt::format("{}/{}", inbound_.type, inbound_.tag);
    rec.source_ip = source_ip_;
    rec.source_port = source_port_;
    rec.host = host_;
    rec.port = port_;
    rec.start = std::chrono::system_clock::now();
    // A second closer beside the one from run(): this one belongs to the connection record, so the
    // connection can be closed individually.
    auto conn = rt_->add_connection(rec, [this] { close(); });
    struct Remove {
      Runtime& rt;
      std::uint64_t id;
      ~Remove() { rt.remove_connection(id); }
    } guard{*rt_, conn};
    // These are bytes the client sent right behind its handshake, or the head rebuilt by http().
    // They must go out before the pipes start, or the destination would get them out of order.
    if (!buf_.empty()) {
      auto [ec, n] = co_await asio::async_write(remote_, asio::buffer(buf_), use_tuple);
      if (!ec) rt_->count(conn, n, 0);
      buf_.clear();
    }
    // Waits for both directions, so a client that has finished sending still receives the rest of
    // the answer. Both pipes refer to the session's sockets, which therefore have to outlive them.
    co_await (pipe(*rt_, conn, client_, remote_, true) && pipe(*rt_, conn, remote_, client_, false));
  }

  asio::awaitable<void> socks5() {
    if (!co_await fill(2)) co_return;
    std::size_t nmethods = static_cast<unsigned char>(buf_[1]);
    if (!co_await fill(2 + nmethods)) co_return;
    // Looks for method 0 among those offered. For 05 01 00, nmethods is 1, the search covers index
    // 2 alone, and three bytes are then erased.
    bool no_auth = std::find(buf_.begin() + 2, buf_.begin() + 2 + static_cast<std::ptrdiff_t>(nmethods), '\0') !=
                   buf_.begin() + 2 + static_cast<std::ptrdiff_t>(nmethods);
    buf_.erase(0, 2 + nmethods);
    if (!no_auth) {
      co_await send(std::string_view("\x05\xff", 2));
      log(Level::error, fmt::format("{}: socks5: no acceptable authentication method", name_));
      co_return;
    }
    // The length is given explicitly because the literal contains a zero byte, at which a plain C
    // string would end.
    if (!co_await send(std::string_view("\x05\x00", 2))) co_return;
    if (!co_await fill(4)) co_return;
    unsigned char cmd = static_cast<unsigned char>(buf_[1]);
    unsigned char atyp = static_cast<unsigned char>(buf_[3]);
    std::string host;
    std::size_t addr_len = 0;
    if (atyp == 0x01) {
      addr_len = 4;
    } else if (atyp == 0x04) {
      addr_len = 16;
    } else if (atyp == 0x03) {
      if (!co_await fill(5)) co_return;
      // The length byte counts as part of the address: "localhost" gives 1 + 9 = 10, so the whole
      // request takes 4 + 10 + 2 = 16 bytes.
      addr_len = 1 + static_cast<unsigned char>(buf_[4]);
    } else {
      co_await send(std::string_view("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      co_return;
    }
    if (!co_await fill(4 + addr_len + 2)) co_return;
    // Taken only after the last fill(), which may have moved the buffer.
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data()) + 4;
    if (atyp == 0x01) {
      host = asio::ip::address_v4({p[0], p[1], p[2], p[3]}).to_string();
    } else if (atyp == 0x04) {
      asio::ip::address_v6::bytes_type b{};
      std::copy(p, p + 16, b.begin());
      host = asio::ip::address_v6(b).to_string();
    } else {
      // Skips the four header bytes and the length byte.
      host.assign(buf_.data() + 5, addr_len - 1);
    }
    // The port is in network order: 0x1f 0x90 gives 8080.
    std::uint16_t port = static_cast<std::uint16_t>((p[addr_len] << 8) | p[addr_len + 1]);
    // What remains is data the client sent early, and relay() forwards it.
    buf_.erase(0, 4 + addr_len + 2);
    if (cmd != 0x01) {
      co_await send(std::string_view("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      log(Level::error, fmt::format("{}: socks5: unsupported command {}", name_, static_cast<int>(cmd)));
      co_return;
    }
    DialResult r = co_await open(host, port);
    char code = 0x00;
    switch (r.error) {
      case DialError::none: code = 0x00; break;
      case DialError::not_allowed: code = 0x02; break;
      case DialError::refused: code = 0x05; break;
      case DialError::unreachable: code = 0x04; break;
      case DialError::other: code = 0x01; break;
    }
    std::string reply{'\x05', code, '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    if (r.error == DialError::none) {
      boost::system::error_code ec;
      auto local = remote_.local_endpoint(ec);
      // The reply announces an IPv4 address with room for four bytes, so an IPv6 local endpoint is
      // left as zeros.
      if (!ec && local.address().is_v4()) {
        auto b = local.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), reply.begin() + 4);
        reply[8] = static_cast<char>(local.port() >> 8);
        reply[9] = static_cast<char>(local.port() & 0xff);
      }
    }
    // The send comes first in the condition so that a failed dial is still reported to the client
    // before the session ends.
    if (!co_await send(reply) || r.error != DialError::none) co_return;
    co_await relay();
  }

  asio::awaitable<void> socks4() {
    if (!co_await fill(8)) co_return;
    unsigned char cmd = static_cast<unsigned char>(buf_[1]);
    // Valid only until the next fill(), so the port and address are read before the loop below.
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
    std::uint16_t port = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    std::string host = asio::ip::address_v4({p[4], p[5], p[6], p[7]}).to_string();
    bool socks4a = p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] != 0;
    // user id, then (4a) the host name, each ending with a zero byte
    std::size_t pos = 8;
    for (int field = 0; field < (socks4a ? 2 : 1); ++field) {
      for (;;) {
        if (!co_await fill(pos + 1)) co_return;
        if (buf_[pos] == '\0') break;
        // The limit covers the 8 fixed bytes and both fields together; beyond it the session ends
        // without a reply.
        if (++pos > 1024) co_return;
      }
      // The name starts after the zero that ends the user id. With the id "me" at 8 and 9, that
      // zero is at 10 and the name runs from 11 up to pos.
      if (field == 1) host.assign(buf_.data() + buf_.find('\0', 8) + 1, buf_.data() + pos);
      ++pos;
    }
    buf_.erase(0, pos);
    // One refusal code serves both an unsupported command and a failed dial.
    std::string failed{'\x00', '\x5b', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    if (cmd != 0x01) {
      co_await send(failed);
      co_return;
    }
    DialResult r = co_await open(host, port);
    if (r.error != DialError::none) {
      co_await send(failed);
      co_return;
    }
    std::string granted{'\x00', '\x5a', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    if (!co_await send(granted)) co_return;
    co_await relay();
  }

  // The announced length includes the added newline, and "Connection: close" matches the callers,
  // which end the session afterwards.
  asio::awaitable<void> http_error(int status, std::string_view text) {
    std::string body = std::string(text) + "\n";
    co_await send(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                              "Connection: close\r\n\r\n{}",
                              status, reason_phrase(status), body.size(), body));
  }

  static int http_status(DialError e) {
    switch (e) {
      case DialError::not_allowed: return 403;
      default: return 502;
    }
  }

  asio::awaitable<void> http() {
    // Looks through what buf_ already holds before reading more. n counts up to and including the
    // empty line, and buf_ may hold body bytes beyond it.
    auto [ec, n] = co_await asio::async_read_until(client_, asio::dynamic_buffer(buf_, kMaxHead), "\r\n\r\n", use_tuple);
    if (ec) {
      // not_found means the size limit was reached; after other errors no answer is attempted.
      if (ec == asio::error::not_found) co_await http_error(431, "request head too large");
      co_return;
    }
    auto head = parse_request_head(std::string_view(buf_).substr(0, n));
    // The parsed head owns its strings, so the text can go; only bytes after the head stay for
    // relay().
    buf_.erase(0, n);
    if (!head) {
      co_await http_error(400, "malformed request");
      co_return;
    }
    if (head->method == "CONNECT") {
      // CONNECT has no default port, so a target without one is refused.
      auto hp = split_host_port(head->target);
      if (!hp) {
        co_await http_error(400, "bad CONNECT target");
        co_return;
      }
      DialResult r = co_await open(hp->first, hp->second);
      if (r.error != DialError::none) {
        co_await http_error(http_status(r.error), r.text);
        co_return;
      }
      if (!co_await send("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
      co_await relay();
      co_return;
    }
    // A plain request: absolute form only ("GET http://host:port/path HTTP/1.1").
    std::string_view target = head->target;
    if (target.substr(0, 7) != "http://") {
      co_await http_error(400, "only absolute-form http:// requests and CONNECT are proxied");
      co_return;
    }
    std::string_view rest = target.substr(7);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?"));
    std::string path = auth.size() < rest.size() ? std::string(rest.substr(auth.size())) : std::string("/");
    if (path.front() == '?') path.insert(0, "/");
    if (auth.find('@') != std::string_view::npos) auth = auth.substr(auth.rfind('@') + 1);
    std::string host;
    std::uint16_t port = 80;
    // This fails when the port is absent, and the next two branches then keep port 80. A name with
    // an invalid port, such as "localhost:99999", still contains a colon and ends in the 400
    // answer.
    if (auto hp = split_host_port(auth)) {
      host = hp->first;
      port = hp->second;
    } else if (!auth.empty() && auth.back() != ']' && auth.find(':') == std::string_view::npos) {
      host = std::string(auth);
    } else if (auth.size() > 2 && auth.front() == '[' && auth.back() == ']') {
      // The brackets are removed because dial() parses a bare address.
      host = std::string(auth.substr(1, auth.size() - 2));
    } else {
      co_await http_error(400, "bad request target");
      co_return;
    }
    DialResult r = co_await open(host, port);
    if (r.error != DialError::none) {
      co_await http_error(http_status(r.error), r.text);
      co_return;
    }
    // The origin receives only the path and query, not the absolute form the client sent to the
    // proxy.
    std::string out = fmt::format("{} {} {}\r\n", head->method, path, head->version);
    bool has_host = false;
    for (const auto& [k, v] : head->headers) {
      // These headers concern the link between client and proxy; Connection is replaced by the
      // "close" added below.
      if (iequals(k, "Proxy-Connection") || iequals(k, "Proxy-Authorization") || iequals(k, "Connection") ||
          iequals(k, "Keep-Alive"))
        continue;
      has_host = has_host || iequals(k, "Host");
      out += fmt::format("{}: {}\r\n", k, v);
    }
    if (!has_host) out += fmt::format("Host: {}\r\n", std::string(auth));
    // One request per connection: the origin closes after its answer and so do we.
    out += "Connection: close\r\n\r\n";
    // Placed before any body bytes already read, so the first write in relay() sends the head and
    // then the start of the body.
    buf_.insert(0, out);
    co_await relay();
  }

  // Shared ownership keeps the runtime alive for the guards and pipes, which hold plain references
  // to it.
  std::shared_ptr<Runtime> rt_;
  InboundSpec inbound_;
  tcp::socket client_;
  tcp::socket remote_;
  std::string buf_;
  std::uint32_t id_ = 0;
  std::string name_;
  std::string source_ip_;
  std::uint16_t source_port_ = 0;
  std::string host_;
  std::uint16_t port_ = 0;
  std::uint64_t closer_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// The arguments are taken by value so that the coroutine owns them after the accept loop has moved
// on to the next client.
asio::awaitable<void> serve_inbound_session(std::shared_ptr<Runtime> rt, InboundSpec inbound, tcp::socket socket) {
  auto session = std::make_unique<Session>(std::move(rt), std::move(inbound), std::move(socket));
  try {
    co_await session->run();
  } catch (const boost::system::system_error&) {
    // A session cut short by a reload or a close.
  }
}

}  // namespace tavrix::standin
