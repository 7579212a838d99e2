// The egress probe: real TCP handshakes pinned to the default egress adapter decide which way
// out reaches the internet, as an EgressPolicy, or no decision.
//
// Attempts, all started at once: the default attempt (IPv6 pair, the system picks the source),
// one bound attempt per IPv6 source of the egress (the previous policy's address first when it
// names the same adapter), and the IPv4 attempt. Bound attempts run at most
// `max_bound_probes` at a time. Each attempt connects to the primary and the secondary target of
// its pair together; one connection is enough.
//
// Decision: the default attempt connecting gives SystemDefault at once. The first bound success
// opens a grace period, after which the lowest-indexed bound success so far gives BoundSource.
// When no bound attempt connected, a failed default attempt, a connected IPv4 attempt and every
// bound attempt failed give Ipv4Fallback; anything else gives no decision, and so does the
// overall limit or an attempt that ends abnormally. Nothing is sent on any connection.
//
// Every attempt still running when the probe ends is cancelled; when the probe returns normally
// its sockets are already closed. The probe logs nothing and keeps no state between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/egress/egress_policy.hpp"
#include "platform/default_egress.hpp"
#include "util/async.hpp"

namespace tavrix::core::egress {

enum class ProbeOutcome { Connected, Failed, Inconclusive };

// The pinned connect: one TCP connect to `target` through the egress adapter, from `source`
// when given. Implementations are stateless and shared by every attempt of a probe.
class NativeEgress {
 public:
  virtual ~NativeEgress() = default;
  virtual util::Task<ProbeOutcome> connect_bound_probe(boost::asio::ip::tcp::endpoint target,
                                                       platform::DefaultEgress egress,
                                                       std::optional<boost::asio::ip::address> source) = 0;
};

// The two target pairs as socket-address texts (IPv6 in square brackets).
struct ProbeTargets {
  std::array<std::string, 2> ipv6;
  std::array<std::string, 2> ipv4;
  // The public resolver service's addresses on port 443 that the application ships with.
  static ProbeTargets production();
};

struct ProbeTimings {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds success_grace{50};
  std::chrono::milliseconds overall{6000};
  std::size_t max_bound_probes = 8;
};

// The pinned connect of this system: a socket of the target's family pinned to the egress
// adapter's interface index, bound to the source when given, connected within timings.connect.
// Timeout and other errors: Failed; access denied and address not available: Inconclusive (see
// connect_error_outcome); a socket that cannot be made, pinned or bound: Inconclusive. An
// interface index of 0 for the target's family (Windows: IPv6 off on the adapter) cannot pin: the
// target is not probed (Inconclusive, logged), never connected unpinned.
std::shared_ptr<NativeEgress> make_native_egress(ProbeTimings timings = {});

// The outcome of a connect that failed with `ec`: access denied in every form a system reports it
// (EACCES; on Windows WSAEACCES and ERROR_ACCESS_DENIED, which Asio passes through) and address
// not available are Inconclusive (the path is blocked here, not the network); anything else is
// Failed.
ProbeOutcome connect_error_outcome(const boost::system::error_code& ec);

// Bounded by timings.overall: no decision when it strikes.
util::Task<std::optional<EgressPolicy>> probe_egress(platform::DefaultEgress egress,
                                                     std::shared_ptr<NativeEgress> native,
                                                     const std::optional<EgressPolicy>& previous,
                                                     const ProbeTargets& targets,
                                                     const ProbeTimings& timings = {});

// The plan and the decision without the overall limit.
util::Task<std::optional<EgressPolicy>> probe_egress_targets(platform::DefaultEgress egress,
                                                             std::shared_ptr<NativeEgress> native,
                                                             const std::optional<EgressPolicy>& previous,
                                                             const ProbeTargets& targets,
                                                             const ProbeTimings& timings = {});

}  // namespace tavrix::core::egress
