#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/port_listeners.hpp"
#include "platform/win/wine.hpp"

namespace tavrix::platform {
namespace {

class WinsockListener {
 public:
  // Listens on the loopback address of the family, on a port the system picks (or on `port`).
  explicit WinsockListener(int family, std::uint16_t port = 0) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    s_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    }
    if (s_ == INVALID_SOCKET || ::bind(s_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(s_, SOMAXCONN) != 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~WinsockListener() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    ::WSACleanup();
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// The owner of the listening row of `port` in the system's IPv4 table, or nothing without a row.
std::optional<DWORD> raw_owner(std::uint16_t port) {
  DWORD size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> buf(size + 4096);
  size = static_cast<DWORD>(buf.size());
  if (::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) return {};
  const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(t->table[i].dwLocalPort)) == port) return t->table[i].dwOwningPid;
  return {};
}

bool has_self(const std::vector<std::uint32_t>& pids) {
  return std::find(pids.begin(), pids.end(), ::GetCurrentProcessId()) != pids.end();
}

// Listeners of this process on IPv4 and on IPv6 are found by the TCP tables (Wine's netstat
// lists none, which is why the tables are read); a port whose listener closed is free again.
TEST(WinPortListeners, FindsRealListenersOnBothFamilies) {
  auto listeners = make_port_listeners();
  if (platform::win::wine_version()) {
    // Wine lists the row but cannot name its owner: pid 0, which must never be answered.
    WinsockListener own(AF_INET);
    ASSERT_NE(own.port(), 0);
    const auto owner = raw_owner(own.port());
    ASSERT_TRUE(owner) << "the listening row is missing from the TCP table";
    if (*owner == 0) {
      EXPECT_TRUE(listeners->listening_pids(own.port()).empty());
      GTEST_SKIP() << "Wine's TCP table lists listening rows with owner pid 0";
    }
  }
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    std::uint16_t port = 0;
    {
      WinsockListener own(family);
      ASSERT_NE(own.port(), 0);
      port = own.port();
      auto pids = listeners->listening_pids(port);
      EXPECT_TRUE(has_self(pids));
      EXPECT_EQ(pids.size(), 1u);
    }
    EXPECT_TRUE(listeners->listening_pids(port).empty());
  }
  // One process on both families of the same port is listed once.
  WinsockListener v4(AF_INET);
  ASSERT_NE(v4.port(), 0);
  WinsockListener v6(AF_INET6, v4.port());
  if (v6.port() == 0) GTEST_SKIP() << "the IPv6 loopback port of the IPv4 listener is taken";
  EXPECT_EQ(listeners->listening_pids(v4.port()), std::vector<std::uint32_t>{::GetCurrentProcessId()});
}

// Whatever listens on this system, the answer never names the idle process (0) or the kernel (4),
// which no one can end.
TEST(WinPortListeners, NeverListsTheSystemProcesses) {
  WinsockListener own(AF_INET);
  std::set<std::uint16_t> ports{own.port()};
  DWORD size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> buf(size + 4096);
  size = static_cast<DWORD>(buf.size());
  if (::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) == NO_ERROR) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) ports.insert(ntohs(static_cast<u_short>(t->table[i].dwLocalPort)));
  }
  auto listeners = make_port_listeners();
  for (auto port : ports) {
    for (auto pid : listeners->listening_pids(port)) {
      EXPECT_NE(pid, 0u) << port;
      EXPECT_NE(pid, 4u) << port;
    }
  }
}

}  // namespace
}  // namespace tavrix::platform
