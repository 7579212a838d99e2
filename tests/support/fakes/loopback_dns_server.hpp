// Stand-in DNS resolvers on loopback UDP sockets for tests. Each answers every datagram it gets
// according to its behaviour: a proper reply with an A record, a reply with another ID, a reply
// to another question, a datagram without the response bit, a short datagram, a reply without
// answers, silence, or a forged reply (another ID and question, answer 203.0.113.66) followed
// 30 ms later by the proper one; optionally after a delay. Boost.Asio sockets, so the same
// stand-ins serve the native and the Windows test programs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavrix::test {

enum class DnsBehaviour { Answer, WrongId, WrongQuestion, NotAResponse, Short, NoAnswers, Silent, ForgedFirst };

struct DnsStandIn {
  std::string address;  // 127.0.0.x
  DnsBehaviour behaviour = DnsBehaviour::Answer;
  std::chrono::milliseconds delay{0};
  std::array<std::uint8_t, 4> answer{127, 0, 0, 1};
};

class LoopbackDnsServer {
 public:
  // Binds to `spec.address` on `port` (0: any free port). Throws when the port is taken.
  LoopbackDnsServer(DnsStandIn spec, std::uint16_t port) : spec_(std::move(spec)), socket_(io_), timer_(io_) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    const asio::ip::udp::endpoint at(asio::ip::make_address_v4(spec_.address, ec), port);
    if (ec) throw std::invalid_argument("not an IPv4 address: " + spec_.address);
    socket_.open(at.protocol(), ec);
    if (!ec) socket_.bind(at, ec);
    if (ec) throw std::runtime_error("port taken");
    port_ = socket_.local_endpoint().port();
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackDnsServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      timer_.cancel();
      socket_.close(ec);
    });
    thread_.join();
  }
  LoopbackDnsServer(const LoopbackDnsServer&) = delete;
  LoopbackDnsServer& operator=(const LoopbackDnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  int datagrams() const { return received_.load(); }
  // The last query received (empty when none).
  std::vector<std::uint8_t> last_query() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // One datagram at a time: receive, wait out the delay, answer, receive the next.
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) return;
      if (ec || n == 0) return receive();  // e.g. an ICMP error for an earlier answer (Windows)
      query_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      {
        std::lock_guard lock(mu_);
        last_ = query_;
      }
      ++received_;
      after(spec_.delay, [this] { answer(); });
    });
  }

  void answer() {
    if (spec_.behaviour == DnsBehaviour::ForgedFirst) {
      std::vector<std::uint8_t> forged = make_reply(query_, DnsBehaviour::WrongId, {203, 0, 113, 66});
      if (forged.size() > 13) forged[13] = forged[13] == 'x' ? 'y' : 'x';  // and another question
      send(forged);
      return after(std::chrono::milliseconds(30), [this] {
        send(make_reply(query_, DnsBehaviour::Answer, spec_.answer));
        receive();
      });
    }
    send(make_reply(query_, spec_.behaviour, spec_.answer));
    receive();
  }

  template <class F>
  void after(std::chrono::milliseconds delay, F next) {
    if (delay.count() <= 0) return next();
    timer_.expires_after(delay);
    timer_.async_wait([this, next](boost::system::error_code ec) {
      if (!ec && socket_.is_open()) next();
    });
  }

  void send(const std::vector<std::uint8_t>& datagram) {
    if (datagram.empty()) return;
    boost::system::error_code ec;
    socket_.send_to(boost::asio::buffer(datagram), from_, 0, ec);
  }

  static std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& q, DnsBehaviour behaviour,
                                              const std::array<std::uint8_t, 4>& address) {
    if (behaviour == DnsBehaviour::Silent || q.size() < 12) return {};
    if (behaviour == DnsBehaviour::Short) return {q[0], q[1], 0x81, 0x80};
    std::vector<std::uint8_t> r = q;
    r[2] = behaviour == DnsBehaviour::NotAResponse ? 0x01 : 0x81;
    r[3] = 0x80;
    if (behaviour == DnsBehaviour::WrongId) r[0] ^= 0xFF;
    if (behaviour == DnsBehaviour::WrongQuestion && r.size() > 13) r[13] = r[13] == 'x' ? 'y' : 'x';
    if (behaviour == DnsBehaviour::NoAnswers) return r;
    r[7] = 1;  // ANCOUNT
    const std::uint8_t answer[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04};
    r.insert(r.end(), std::begin(answer), std::end(answer));
    r.insert(r.end(), address.begin(), address.end());
    return r;
  }

  DnsStandIn spec_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::udp::endpoint from_;
  std::array<std::uint8_t, 512> buf_{};
  std::vector<std::uint8_t> query_;
  std::uint16_t port_ = 0;
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::vector<std::uint8_t> last_;
  std::thread thread_;
};

namespace detail {
// Sends one datagram from a socket connected to `to` and waits up to `wait` for what comes
// back: the reply's size, or the receive error, or nothing at all (timed out).
struct UdpEcho {
  boost::system::error_code error;
  std::size_t size = 0;
  bool timed_out = true;
};
inline UdpEcho udp_round_trip(const boost::asio::ip::udp::endpoint& to, std::chrono::milliseconds wait) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket client(io);
  UdpEcho out;
  std::array<std::uint8_t, 16> buf{};
  client.open(asio::ip::udp::v4());
  client.connect(to);
  const std::array<std::uint8_t, 12> header{0x12, 0x34, 0x01};  // a query's header, nothing more
  client.send(asio::buffer(header));
  asio::steady_timer timer(io, wait);
  client.async_receive(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    out = {ec, n, false};
    timer.cancel();
  });
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) client.cancel();
  });
  io.run();
  return out;
}
}  // namespace detail

// Why stand-in resolvers on loopback addresses other than 127.0.0.1 cannot serve here, or nothing
// when they can. Wine binds a UDP socket for such an address as the wildcard address on the
// loopback device: its replies then come from 127.0.0.1 (a client connected to the address
// drops them) and a second stand-in cannot take the same port on another address.
inline std::optional<std::string> loopback_alias_gap() {
  static const std::optional<std::string> gap = []() -> std::optional<std::string> {
    LoopbackDnsServer server({"127.0.0.2", DnsBehaviour::Short}, 0);
    const auto echo = detail::udp_round_trip({boost::asio::ip::make_address_v4("127.0.0.2"), server.port()},
                                             std::chrono::milliseconds(1000));
    if (!echo.timed_out && !echo.error) return std::nullopt;
    return "a UDP socket bound to 127.0.0.2 does not answer from 127.0.0.2 here (Wine binds it as the "
           "wildcard address on the loopback device), so stand-in resolvers on 127.0.0.x cannot serve";
  }();
  return gap;
}

// Why a UDP socket here is not told that nothing listens where it sends, or nothing when it is
// (Linux reports the ICMP port-unreachable as "connection refused" on the next receive, Windows as
// "connection reset"; Wine does not pass it on to the Windows program).
inline std::optional<std::string> port_unreachable_gap() {
  static const std::optional<std::string> gap = []() -> std::optional<std::string> {
    std::uint16_t port = 0;
    {
      LoopbackDnsServer gone({"127.0.0.1", DnsBehaviour::Silent}, 0);
      port = gone.port();
    }
    const auto echo = detail::udp_round_trip({boost::asio::ip::address_v4::loopback(), port},
                                             std::chrono::milliseconds(1000));
    if (!echo.timed_out && echo.error) return std::nullopt;
    return "a connected UDP socket was not told of the ICMP port-unreachable within 1 s (Wine does not "
           "pass it on to Windows programs)";
  }();
  return gap;
}

// Several stand-ins that share one port (distinct 127.0.0.x addresses), since the race asks every
// resolver on the same port.
class DnsStandInGroup {
 public:
  explicit DnsStandInGroup(const std::vector<DnsStandIn>& specs) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      servers_.clear();
      try {
        std::uint16_t port = 0;
        for (const auto& s : specs) {
          servers_.push_back(std::make_unique<LoopbackDnsServer>(s, port));
          port = servers_.back()->port();
        }
        port_ = port;
        return;
      } catch (const std::runtime_error&) {
      }
    }
    throw std::runtime_error("no common free port");
  }
  std::uint16_t port() const { return port_; }
  LoopbackDnsServer& at(std::size_t i) { return *servers_.at(i); }
  int total_datagrams() const {
    int n = 0;
    for (auto& s : servers_) n += s->datagrams();
    return n;
  }

 private:
  std::vector<std::unique_ptr<LoopbackDnsServer>> servers_;
  std::uint16_t port_ = 0;
};

}  // namespace tavrix::test
