#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/process_control.hpp"
#include "support/fakes/listening_child.hpp"

namespace tavrix::platform {
namespace {

TEST(LinuxProcessControl, KillsAProcessAtOnce) {
  test::ListeningChild child;
  ASSERT_TRUE(child.ready());
  auto pc = make_process_control();
  auto r = pc->kill(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(child.reap(), SIGKILL);
}

TEST(LinuxProcessControl, FailuresCarryTheReason) {
  auto pc = make_process_control();
  // An id above the system's largest process id names no process.
  std::ifstream max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  ASSERT_TRUE(max_file >> pid_max);
  auto r = pc->kill(pid_max + 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such process");

  // Ids that would address process groups are refused before any signal is sent.
  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    auto bad = pc->kill(pid);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), fmt::format("{} is not a process id", pid));
  }
  EXPECT_EQ(pc->self_pid(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace tavrix::platform
