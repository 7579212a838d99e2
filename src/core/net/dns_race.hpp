// The resolver race and the A lookup over UDP. The race sends the probe query to every candidate
// at once and takes the first reply that answers it; the lookup asks one resolver for a host's A
// record. Both take only a datagram that answers their own query (ID, response bit and question,
// see dns_reply_answers) and keep waiting past any other until their time is up. Both log under velmo_sing_box_lib::commands::dns and never fail: the race
// falls back to the default server, the lookup answers nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/async.hpp"

namespace tavrix::core::net {

inline constexpr std::string_view kDnsTarget = "velmo_sing_box_lib::commands::dns";

struct DnsRace {
  std::vector<std::string> candidates;
  std::string default_server;
  std::uint16_t port = 53;
  std::chrono::milliseconds probe_timeout{500};
};

// The first candidate whose reply arrives in time, else the default. The probes run as
// independent tasks on `executor`; those still waiting when the race answers run to their end.
util::Task<std::string> find_optimal_dns_server(util::asio::any_io_executor executor, DnsRace race);

// The first A record for `host` from `server` (an IPv4 text or a bracketed IPv6 text) on `port`,
// or nothing: the name cannot be encoded, the server text is no address, a socket step failed, no
// reply came within `timeout`, or the reply holds no A record.
util::Task<std::optional<std::array<std::uint8_t, 4>>> resolve_a_record(std::string host, std::string server,
                                                                        std::uint16_t port,
                                                                        std::chrono::milliseconds timeout);

// A duration in the largest unit in which it is at least 1 (s, ms, µs, ns), with every
// significant fractional digit: "23.4567ms", "1.2s", "0ns".
std::string format_latency(std::chrono::nanoseconds d);

}  // namespace tavrix::core::net
