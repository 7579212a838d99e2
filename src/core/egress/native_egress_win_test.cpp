// The forms in which Windows reports a denied connect: Asio passes the system's own code through.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "core/egress/probe.hpp"

namespace tavrix::core::egress {
namespace {

TEST(NativeEgressOutcome, WindowsAccessDeniedCodes) {
  struct Case {
    const char* name;
    int code;
    ProbeOutcome want;
  };
  // Raw system codes, because connect_error_outcome has to recognise them through the portable
  // conditions it compares with.
  const Case cases[] = {
      {"ERROR_ACCESS_DENIED", 5, ProbeOutcome::Inconclusive},
      {"WSAEACCES", WSAEACCES, ProbeOutcome::Inconclusive},
      {"WSAEADDRNOTAVAIL", WSAEADDRNOTAVAIL, ProbeOutcome::Inconclusive},
      {"WSAECONNREFUSED", WSAECONNREFUSED, ProbeOutcome::Failed},
      {"WSAETIMEDOUT", WSAETIMEDOUT, ProbeOutcome::Failed},
      {"WSAEHOSTUNREACH", WSAEHOSTUNREACH, ProbeOutcome::Failed},
      {"ERROR_NETWORK_UNREACHABLE", 1231, ProbeOutcome::Failed},
  };
  for (const auto& c : cases) {
    // The category gives the number its meaning. In the system category 5 compares equal to
    // permission_denied and gives Inconclusive; in the generic category 5 is an I/O error and
    // would come out as Failed.
    const boost::system::error_code ec(c.code, boost::system::system_category());
    EXPECT_EQ(connect_error_outcome(ec), c.want) << c.name << " " << ec.message();
  }
}

}  // namespace
}  // namespace tavrix::core::egress
