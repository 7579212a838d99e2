/*
 * Checks pinning on real sockets: a client pinned to the loopback interface must still connect to
 * a local listener, and an invalid handle must be refused.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/interface_pin.hpp"

namespace tavrix::platform {
namespace {

// Winsock has to be started before the first socket call; declared first in the test, this object
// is destroyed last, after the sockets are closed.
struct Winsock {
  Winsock() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }
  ~Winsock() { ::WSACleanup(); }
};

TEST(WinInterfacePin, PinnedSocketStillReachesLoopback) {
  Winsock winsock;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog lets connect() succeed although the test never calls accept().
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at 0 for the system to choose; this writes the chosen one into the address
  // that connect() uses below.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  NET_IFINDEX loopback = 0;
  ASSERT_EQ(::GetBestInterface(htonl(INADDR_LOOPBACK), &loopback), static_cast<DWORD>(NO_ERROR));
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  auto pinned = pin_socket_to_interface(static_cast<std::uint64_t>(s), false, loopback);
  EXPECT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ::WSAGetLastError();
  ::closesocket(s);

  // A socket that is not one is refused with the system's text.
  auto bad = pin_socket_to_interface(static_cast<std::uint64_t>(INVALID_SOCKET), true, loopback);
  EXPECT_FALSE(bad);
  ::closesocket(listener);
}

}  // namespace
}  // namespace tavrix::platform
