// The pinned connect's outcomes that do not need a second network: how connect errors count, and
// that an interface without an index for the target's family is never probed unpinned.
#include <iostream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/egress/probe.hpp"
#include "support/fakes/run_task.hpp"

namespace tavrix::core::egress {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(NativeEgressOutcome, ConnectErrorTable) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    ProbeOutcome want;
  };
  const Case cases[] = {
      {"access denied (Asio)", asio::error::access_denied, ProbeOutcome::Inconclusive},
      {"permission denied (generic)", boost::system::errc::make_error_code(boost::system::errc::permission_denied),
       ProbeOutcome::Inconclusive},
      {"address not available", boost::system::errc::make_error_code(boost::system::errc::address_not_available),
       ProbeOutcome::Inconclusive},
      {"refused", asio::error::connection_refused, ProbeOutcome::Failed},
      {"timed out", asio::error::timed_out, ProbeOutcome::Failed},
      {"host unreachable", asio::error::host_unreachable, ProbeOutcome::Failed},
      {"network unreachable", asio::error::network_unreachable, ProbeOutcome::Failed},
      {"reset", asio::error::connection_reset, ProbeOutcome::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error_outcome(c.ec), c.want) << c.name << " " << c.ec.message();
}

// A listener on this machine's loopback would answer an unpinned connect: with index 0 for the
// target's family the probe must not connect at all.
TEST(NativeEgressOutcome, IndexZeroIsNotProbedUnpinned) {
  struct Case {
    const char* name;
    tcp::endpoint listen;
    std::uint32_t if_index, ipv6_if_index;
  };
  const Case cases[] = {
      {"IPv6 index 0", tcp::endpoint(asio::ip::address_v6::loopback(), 0), 1, 0},
      {"IPv4 index 0", tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0, 1},
  };
  util::Runtime rt(2, 1);
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(c.listen.protocol(), ec);
    if (!ec) acceptor.bind(c.listen, ec);
    if (!ec) acceptor.listen(4, ec);
    if (ec) {
      std::cout << c.name << ": skipped, no loopback listener here: " << ec.message() << "\n";
      continue;
    }
    acceptor.non_blocking(true);
    platform::DefaultEgress egress;
    egress.name = "Ethernet";
    egress.if_index = c.if_index;
    egress.ipv6_if_index = c.ipv6_if_index;
    auto native = make_native_egress();
    const auto got = test::run_task(rt, native->connect_bound_probe(acceptor.local_endpoint(), egress, std::nullopt));
    EXPECT_EQ(got, ProbeOutcome::Inconclusive) << c.name;
    tcp::socket peer(io);
    acceptor.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block) << c.name << ": the probe connected";
  }
}

}  // namespace
}  // namespace tavrix::core::egress
