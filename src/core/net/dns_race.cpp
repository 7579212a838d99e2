/*
 * Finds the quickest of several DNS resolvers and looks up a host's IPv4 address. Both jobs take
 * the same path: text to endpoint, endpoint to connected socket, then one send and a filtered wait
 * in exchange(). In the race each candidate gets its own detached coroutine, and these share one
 * RaceState, whose channel hands a single result to the waiting race. Probes that finish later
 * still log their outcome and keep that state alive through their shared pointers.
 */
#include "core/net/dns_race.hpp"

#include <atomic>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "core/net/dns_message.hpp"
#include "util/log.hpp"

namespace tavrix::core::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// "a.b.c.d" or "[v6]" with the port; a bare IPv6 text is not an address here.
std::optional<udp::endpoint> endpoint_of(const std::string& text, std::uint16_t port) {
  boost::system::error_code ec;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    auto a = asio::ip::make_address_v6(text.substr(1, text.size() - 2), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(a, port);
  }
  auto a = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, port);
}

// Opens, binds to the wildcard address of the server's family and connects. Nothing on failure.
std::optional<udp::socket> connected_socket(const asio::any_io_executor& ex, const udp::endpoint& server) {
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (ec) return std::nullopt;
  // Port 0 lets the system pick a free local port.
  sock.bind(udp::endpoint(server.protocol(), 0), ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket sends nothing. It fixes the peer, so the system delivers only
  // datagrams from that address and port and can report an ICMP error on a later receive.
  sock.connect(server, ec);
  if (ec) return std::nullopt;
  return sock;
}

// Sends the query and waits up to `timeout` (from the completed send) for its answer: a
// datagram that does not answer this query (another ID, another question, not a response) is
// skipped and the wait goes on. Returns the answer's size in `buf`, or nothing (send error,
// receive error, deadline).
util::Task<std::optional<std::size_t>> exchange(udp::socket& sock, const std::vector<std::uint8_t>& query,
                                                std::array<std::uint8_t, kDnsReplyBufferSize>& buf,
                                                std::chrono::milliseconds timeout, bool* sent) {
  auto [send_ec, sent_bytes] = co_await sock.async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
  (void)sent_bytes;
  if (send_ec) co_return std::nullopt;
  *sent = true;
  // Created once, outside the loop, so that skipped datagrams use up the same deadline instead of
  // restarting it.
  asio::steady_timer timer(sock.get_executor(), timeout);
  for (;;) {
    // The operator || cancels the slower operation and resumes when both have ended. Index 0 means
    // the receive came first, index 1 the timer.
    auto result = co_await (sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return std::nullopt;
    if (dns_reply_answers(std::span<const std::uint8_t>(buf.data(), n), query)) co_return n;
  }
}

struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex, int probes) : channel(ex, 1), remaining(probes) {}
  // One slot: the first probe result (an address), or the end mark once every probe has ended.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
  // Probes that have not ended yet.
  std::atomic<int> remaining;
};

util::Task<void> probe_dns_server(std::string address, std::uint16_t port, std::chrono::milliseconds timeout,
                                  std::shared_ptr<RaceState> race) {
  // Counts the probe out on every way out of the coroutine, early returns included; a missed count
  // would leave the race waiting forever.
  struct EndMark {
    std::shared_ptr<RaceState> race;
    ~EndMark() {
      // fetch_sub returns the value before the subtraction: with three probes they see 3, 2 and 1,
      // and the one that sees 1 is the last. A successful probe sends its address before it is
      // counted out, so the end mark can never overtake an address.
      if (race->remaining.fetch_sub(1) == 1) race->channel.try_send(asio::error::eof, std::string());
    }
  } end_mark{race};

  const auto start = Clock::now();
  const auto server = endpoint_of(address, port);
  if (!server) co_return;
  auto sock = connected_socket(co_await asio::this_coro::executor, *server);
  if (!sock) co_return;
  std::array<std::uint8_t, kDnsReplyBufferSize> buf{};
  bool sent = false;
  const auto n = co_await exchange(*sock, dns_probe_query(), buf, timeout, &sent);
  // No query went out, so no result line is written; end_mark still counts the probe.
  if (!sent) co_return;
  if (n) {
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    util::log::info(kDnsTarget, "✓ DNS {:<20} responded successfully, latency: {}", address, format_latency(latency));
    // Does not wait: if an earlier result still fills the slot, this address is dropped.
    race->channel.try_send(boost::system::error_code{}, address);
  } else {
    util::log::info(kDnsTarget, "✗ DNS {:<20} failed or timed out", address);
  }
}

}  // namespace

std::string format_latency(std::chrono::nanoseconds d) {
  // A negative duration counts as 0.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  std::uint64_t unit = 1;
  const char* name = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    name = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    name = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    name = "µs";
  }
  std::string out = fmt::format("{}", ns / unit);
  std::uint64_t frac = ns % unit;
  if (frac != 0) {
    int digits = unit == 1'000'000'000 ? 9 : unit == 1'000'000 ? 6 : 3;
    // Zero padding keeps the place value: 1'000'000'001 ns leaves frac 1, padded to "000000001",
    // giving "1.000000001s". For 23'456'700 ns, "456700" is trimmed to "4567". As frac is not 0, a
    // digit always remains.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + name;
}

util::Task<std::string> find_optimal_dns_server(asio::any_io_executor executor, DnsRace race) {
  std::string fallback = race.default_server;
  // Without probes nobody would send an end mark, and the receive below would never finish.
  if (race.candidates.empty()) {
    util::log::info(kDnsTarget, "✗ All DNS servers failed, falling back to: {:<20}", fallback);
    co_return fallback;
  }
  // The full count is set before the first probe starts, so one that ends at once cannot bring it
  // to zero early.
  auto state = std::make_shared<RaceState>(executor, static_cast<int>(race.candidates.size()));
  for (const auto& candidate : race.candidates) {
    asio::co_spawn(executor, probe_dns_server(candidate, race.port, race.probe_timeout, state), asio::detached);
  }
  // as_tuple delivers the end mark's eof as a value in ec instead of throwing it.
  auto [ec, address] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    util::log::info(kDnsTarget, "✓ DNS {:<20} is selected as the optimal server", address);
    co_return address;
  }
  util::log::info(kDnsTarget, "✗ All DNS servers failed, falling back to: {:<20}", fallback);
  co_return fallback;
}

util::Task<std::optional<std::array<std::uint8_t, 4>>> resolve_a_record(std::string host, std::string server,
                                                                        std::uint16_t port,
                                                                        std::chrono::milliseconds timeout) {
  const auto endpoint = endpoint_of(server, port);
  if (!endpoint) co_return std::nullopt;
  const auto query = build_dns_query(host);
  if (!query) co_return std::nullopt;
  auto sock = connected_socket(co_await asio::this_coro::executor, *endpoint);
  if (!sock) co_return std::nullopt;
  std::array<std::uint8_t, kDnsReplyBufferSize> buf{};
  bool sent = false;
  const auto n = co_await exchange(*sock, *query, buf, timeout, &sent);
  if (!n) co_return std::nullopt;
  // Only the first *n bytes belong to the reply; the rest of buf is not part of it.
  co_return parse_dns_a_record(std::span<const std::uint8_t>(buf.data(), *n));
}

}  // namespace tavrix::core::net
