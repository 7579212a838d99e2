#include "platform/port_listeners.hpp"

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

// Output of "netstat -ano" as Windows prints it (CRLF line ends), with the rows a port lookup
// must tell apart.
constexpr std::string_view kNetstat =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1028\r\n"
    "  TCP    0.0.0.0:445            0.0.0.0:0              LISTENING       4\r\n"
    "  TCP    0.0.0.0:6789           0.0.0.0:0              LISTENING       4242\r\n"
    "  TCP    127.0.0.1:6789         127.0.0.1:52114        ESTABLISHED     4242\r\n"
    "  TCP    127.0.0.1:52114        127.0.0.1:6789         ESTABLISHED     9000\r\n"
    "  TCP    127.0.0.1:9191         0.0.0.0:0              LISTENING       4242\r\n"
    "  TCP    127.0.0.1:16789        0.0.0.0:0              LISTENING       7001\r\n"
    "  TCP    127.0.0.1:8080         0.0.0.0:0              LISTENING       8080\r\n"
    "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       80\r\n"
    "  TCP    192.168.1.20:6789      0.0.0.0:0              TIME_WAIT       0\r\n"
    "  TCP    [::]:135               [::]:0                 LISTENING       1028\r\n"
    "  TCP    [::]:6789              [::]:0                 LISTENING       4242\r\n"
    "  TCP    [::1]:6789             [::]:0                 LISTENING       5150\r\n"
    "  TCP    [::1]:9191             [::]:0                 LISTENING       +6100\r\n"
    "  TCP    [fe80::1c2d:3e4f:5a6b:7c8d%12]:6789  [::]:0   LISTENING       5150\r\n"
    "  UDP    0.0.0.0:6789           *:*                                    3333\r\n"
    "  TCP    0.0.0.0:7000           0.0.0.0:0              LISTENING       notapid\r\n"
    "  TCP    0.0.0.0:7000           0.0.0.0:0              LISTENING       0\r\n"
    "  TCP    0.0.0.0:7000           0.0.0.0:0              LISTENING       4294967296\r\n"
    "  TCP    0.0.0.0:7000           0.0.0.0:0              LISTENING       -7\r\n"
    "  TCP    0.0.0.0:7000           0.0.0.0:0              LISTENING       12a\r\n"
    "  TCP    0.0.0.0:7001           0.0.0.0:0              listening       4294967295\r\n"
    "  TCP    0.0.0.0:7002           0.0.0.0:0              ABHÖREN         2222\r\n"
    "LISTENING\r\n"
    "  TCP    0.0.0.0:7003           0.0.0.0:0              LISTENING       3003";  // no final line end

TEST(NetstatParser, ListeningPidsOfOnePort) {
  struct Case {
    std::uint16_t port;
    std::vector<std::uint32_t> pids;
  };
  const std::vector<Case> cases = {
      {6789, {4242, 5150}},   // IPv4 and IPv6 rows, each id once; not the connection rows or UDP
      {9191, {4242, 6100}},   // "+6100" is a decimal id
      {16789, {7001}},
      {80, {80}},             // 80 does not match 8080
      {8080, {8080}},
      {445, {4}},             // the parser lists what netstat shows; refusing ids is the caller's
      {7000, {}},             // not numbers, 0, overflow, negative
      {7001, {4294967295u}},  // state text in any case
      {7002, {}},             // a localised state is not LISTENING
      {7003, {3003}},
      {6, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(parse_netstat_listening_pids(kNetstat, c.port), c.pids);
  }
}

TEST(NetstatParser, EmptyOrForeignOutput) {
  EXPECT_TRUE(parse_netstat_listening_pids("", 6789).empty());
  EXPECT_TRUE(parse_netstat_listening_pids("'netstat' is not recognized\r\n", 6789).empty());
  // Line feeds alone work as well.
  EXPECT_EQ(parse_netstat_listening_pids("  TCP 0.0.0.0:6789 0.0.0.0:0 LISTENING 12\n", 6789),
            (std::vector<std::uint32_t>{12}));
}

}  // namespace
}  // namespace tavrix::platform
