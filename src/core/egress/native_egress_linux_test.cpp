// The pinned connect and the probe against two network namespaces joined by a veth pair: this
// test's own namespace (the "client") and a named one that plays the internet, with listeners on
// its loopback addresses. Nothing leaves the two namespaces.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "core/egress/probe.hpp"
#include "support/netns.hpp"

namespace tavrix::core::egress {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

int check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "mismatch: %s\n", what.c_str());
  return ok ? 0 : 1;
}

std::string internet_name() { return "tvx-egress-" + std::to_string(::getpid()); }

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Sets up both namespaces; false when the machine cannot.
bool set_up() {
  const std::string b = internet_name();
  const std::string nb = "ip -n " + b + " ";
  return sh("ip link set lo up") && sh("ip netns add " + b) &&
         sh("ip link add e0 type veth peer name e0p netns " + b) && sh(nb + "link set lo up") &&
         sh(nb + "link set e0p up") && sh("ip link set e0 up") &&
         sh("ip addr add 198.51.100.2/24 dev e0") && sh(nb + "addr add 198.51.100.1/24 dev e0p") &&
         sh("ip route add default via 198.51.100.1 dev e0") &&
         sh(nb + "addr add 203.0.113.1/32 dev lo") && sh(nb + "addr add 203.0.113.2/32 dev lo") &&
         // A pinned socket skips the routing table's own prohibit routes; an IPv6 rule still applies.
         sh("ip -6 rule add to 2001:db8:ff::98 prohibit") &&
         sh("ip addr add fe80::a/64 dev e0 nodad") && sh(nb + "addr add fe80::b/64 dev e0p nodad") &&
         // 2::2 has a way back but is deprecated, so the system never picks it on its own;
         // 3::2 is the system's choice and has no way back.
         sh("ip addr add 2001:db8:2::2/128 dev e0 nodad preferred_lft 0") &&
         sh("ip addr add 2001:db8:3::2/128 dev e0 nodad") &&
         sh("ip -6 route add default via fe80::b dev e0") &&
         sh(nb + "addr add 2001:db8:ff::1/128 dev lo") && sh(nb + "addr add 2001:db8:ff::2/128 dev lo") &&
         sh(nb + "-6 route add 2001:db8:2::/64 via fe80::a dev e0p");
}

// Listeners inside the internet namespace: made there, used from here (the kernel completes
// handshakes without accept()).
struct Listeners {
  asio::io_context& ctx;
  tcp::acceptor v4{ctx};
  tcp::acceptor v6{ctx};
  bool ok = false;

  explicit Listeners(asio::io_context& c) : ctx(c) {
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + internet_name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) return;
    boost::system::error_code ec;
    v4.open(tcp::v4(), ec);
    v4.bind({asio::ip::address_v4::any(), 8443}, ec);
    v4.listen(64, ec);
    v6.open(tcp::v6(), ec);
    v6.set_option(asio::ip::v6_only(true), ec);
    v6.bind({asio::ip::address_v6::any(), 8443}, ec);
    v6.listen(64, ec);
    ok = !ec && ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    ::close(there);
  }
};

template <class T>
T run(asio::io_context& ctx, util::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
  });
  ctx.restart();
  ctx.run();
  return *out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int probe_in_namespaces() {
  if (!set_up()) return 77;
  asio::io_context ctx;
  Listeners listeners(ctx);
  if (!listeners.ok) return 77;

  platform::DefaultEgress egress;
  egress.name = "e0";
  egress.if_index = egress.ipv6_if_index = ::if_nametoindex("e0");
  egress.ipv6_sources = {*platform::parse_ipv6("2001:db8:2::2"), *platform::parse_ipv6("2001:db8:3::2")};

  ProbeTimings timings;
  timings.connect = 700ms;
  auto native = make_native_egress(timings);
  const auto connect = [&](const char* host, std::uint16_t port, const char* source) {
    std::optional<asio::ip::address> src;
    if (source != nullptr) src = asio::ip::make_address(source);
    return run(ctx, native->connect_bound_probe({asio::ip::make_address(host), port}, egress, src));
  };
  int bad = 0;
  bad |= check(connect("203.0.113.1", 8443, nullptr) == ProbeOutcome::Connected, "listener connects");
  bad |= check(connect("203.0.113.1", 9, nullptr) == ProbeOutcome::Failed, "refused port is Failed");
  bad |= check(connect("2001:db8:ff::98", 8443, nullptr) == ProbeOutcome::Inconclusive,
               "prohibit is Inconclusive");
  bad |= check(connect("2001:db8:ff::1", 8443, "2001:db8:9::9") == ProbeOutcome::Inconclusive,
               "a foreign source is Inconclusive");
  bad |= check(connect("2001:db8:ff::1", 8443, "2001:db8:2::2") == ProbeOutcome::Connected, "bound v6 connects");

  const ProbeTargets targets{{"[2001:db8:ff::1]:8443", "[2001:db8:ff::2]:8443"}, {"203.0.113.1:8443", "203.0.113.2:8443"}};
  const std::size_t before = open_descriptors();
  const auto bound = run(ctx, probe_egress(egress, native, std::nullopt, targets, timings));
  bad |= check(observation_text(bound) == "Some(BoundSource { interface: \"e0\", address: 2001:db8:2::2 })",
               "only one source has a way back: " + observation_text(bound));
  bad |= check(open_descriptors() == before, "descriptors left open after the probe");

  // The overall limit strikes while connects still wait for an answer that never comes.
  auto hanging = egress;
  hanging.ipv6_sources = {*platform::parse_ipv6("2001:db8:3::2")};
  auto short_limit = timings;
  short_limit.overall = 100ms;
  const auto none = run(ctx, probe_egress(hanging, native, std::nullopt, targets, short_limit));
  bad |= check(none == std::nullopt, "the limit gives no decision: " + observation_text(none));
  bad |= check(open_descriptors() == before, "descriptors left open after the limit struck");

  // IPv6 gone from the client: every IPv6 attempt fails, IPv4 connects.
  if (!sh("ip -6 route del default via fe80::b dev e0")) return 77;
  const auto fallback = run(ctx, probe_egress(egress, native, std::nullopt, targets, timings));
  bad |= check(fallback == EgressPolicy::ipv4_fallback(), "without IPv6: " + observation_text(fallback));
  bad |= check(open_descriptors() == before, "descriptors left open after the second probe");
  return bad;
}

TEST(LinuxNativeEgress, ProbesThroughAVethPair) {
  const int rc = test::in_new_netns([] {
    int result = 99;
    try {
      result = probe_in_namespaces();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
    }
    std::system(("ip netns del " + internet_name() + " 2>/dev/null").c_str());
    return result;
  });
  if (rc == 77) GTEST_SKIP() << "cannot create network namespaces here";
  EXPECT_EQ(rc, 0) << "see the mismatch lines above";
}

}  // namespace
}  // namespace tavrix::core::egress
