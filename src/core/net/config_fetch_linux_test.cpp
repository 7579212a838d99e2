// The relay test's time limit under a system resolver that never answers: the resolver is
// pointed elsewhere in network and mount namespaces of the test's own (Linux only).
#include "core/net/config_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fakes/run_task.hpp"

namespace tavrix::core::net {
namespace {

using namespace std::chrono_literals;

// In a network and mount namespace of its own, the system resolver is pointed at a loopback
// resolver that takes every query and never answers. 0: the relay test gave up within its limit;
// 1: it did not; 77: the namespaces cannot be made here.
int relay_test_under_a_silent_resolver() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (std::system("ip link set lo up") != 0) return 77;
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 77;
  char conf[] = "/tmp/tavrix-resolv-XXXXXX";
  const int fd = ::mkstemp(conf);
  if (fd < 0) return 77;
  ::close(fd);
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";
  const bool mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf);
  if (!mounted) return 77;

  // Never destroyed: the abandoned lookup is still running when the child ends.
  auto* runtime = new util::Runtime(2, 2);
  const auto t0 = std::chrono::steady_clock::now();
  const bool reachable = test::run_task(*runtime, is_accelerator_reachable("https://relay.silent.test", 300ms));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  return !reachable && elapsed < 3s ? 0 : 1;
}

TEST(ConfigFetchParts, RelayTestLimitHoldsWhileTheNameIsLookedUp) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(relay_test_under_a_silent_resolver());
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  if (code == 77) GTEST_SKIP() << "cannot create network and mount namespaces here";
  EXPECT_EQ(code, 0) << "the 300 ms limit did not end the wait for a name lookup that never completes";
}

}  // namespace
}  // namespace tavrix::core::net
