/*
 * Checks the port lookup against real sockets, held by this process, by a child process, or by
 * both. Each test takes a port from the socket that owns it, asks for its listening pids and
 * compares them with getpid() and the child's pid. The child must be ready before its port or pid
 * is used. Comparing whole vectors also shows that no unrelated process is reported.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/port_listeners.hpp"
#include "support/fakes/listening_child.hpp"

namespace tavrix::platform {
namespace {

bool has(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(LinuxPortListeners, FindsRealListenersByPort) {
  test::ListeningChild child;
  ASSERT_TRUE(child.ready());
  // An IPv6 socket is listed in /proc/net/tcp6, so this listener covers the second table.
  test::OwnListener own_v6(/*ipv6=*/true);
  ASSERT_NE(own_v6.port(), 0);
  auto listeners = make_port_listeners();

  EXPECT_EQ(listeners->listening_pids(child.port()),
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(child.pid())}));
  EXPECT_EQ(listeners->listening_pids(own_v6.port()),
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
}

TEST(LinuxPortListeners, SharedListenerListsEveryHolderOnce) {
  test::OwnListener own;
  // Both processes now hold a descriptor for one socket inode, so the scan of /proc/<pid>/fd
  // matches in each.
  test::ListeningChild holder(own.fd());
  ASSERT_TRUE(holder.ready());
  auto pids = make_port_listeners()->listening_pids(own.port());
  // The size rules out a repeated pid, which the two membership checks would let through.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(has(pids, static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(has(pids, static_cast<std::uint32_t>(holder.pid())));
}

TEST(LinuxPortListeners, ConnectionsAndBoundSocketsAreNotListeners) {
  test::ListeningChild child;
  ASSERT_TRUE(child.ready());
  // A client connected to the child's port: its socket has the port as remote, not local.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(child.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A socket bound to a port without listening.
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof b;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  // The bind above asked for port 0, so the kernel chose one; this call writes it into b for the
  // query below.
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&b), &len), 0);

  auto listeners = make_port_listeners();
  EXPECT_EQ(listeners->listening_pids(child.port()),
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(child.pid())}));
  EXPECT_TRUE(listeners->listening_pids(ntohs(b.sin_port)).empty());
  ::close(client);
  ::close(bound);
}

}  // namespace
}  // namespace tavrix::platform
