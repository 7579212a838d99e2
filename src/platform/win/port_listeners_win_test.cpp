#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/port_listeners.hpp"

namespace tavrix::platform {
namespace {

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WinsockListener {
 public:
  WinsockListener() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (s_ == INVALID_SOCKET || ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s_, SOMAXCONN) != 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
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

TEST(WinPortListeners, FindsThisProcessListening) {
  WinsockListener own;
  ASSERT_NE(own.port(), 0);
  auto pids = make_port_listeners()->listening_pids(own.port());
  if (under_wine()) {
    // The tool ran and its output was parsed without a listener row.
    EXPECT_TRUE(pids.empty());
    GTEST_SKIP() << "Wine's netstat prints no LISTENING rows and no process ids";
  }
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::GetCurrentProcessId()), pids.end());
}

}  // namespace
}  // namespace tavrix::platform
