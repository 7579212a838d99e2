/*
 * Runs the process control against live processes: children to kill or identify, a copied program
 * deleted while it runs, and the test process itself. Expected names come from /proc/<pid>/comm
 * and expected paths from the exe link or the path of the copy. Ids that name no process are made
 * from the kernel's pid_max, so they hold on systems with different limits.
 */
#include <csignal>
#include <filesystem>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/process_control.hpp"
#include "support/fakes/listening_child.hpp"
#include "support/temp_dir.hpp"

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
  // This id passes the range check in kill(), so the error text comes from the system call's
  // ESRCH.
  auto r = pc->kill(pid_max + 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such process");

  // Ids that would address process groups are refused before any signal is sent.
  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    // As a pid_t, 0 means the caller's own group and 0xFFFFFFFF becomes -1, every process the
    // caller may signal. 0x80000000 is the first value past INT_MAX.
    auto bad = pc->kill(pid);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), fmt::format("{} is not a process id", pid));
  }
  EXPECT_EQ(pc->self_pid(), static_cast<std::uint32_t>(::getpid()));
}

// Reads the name the kernel keeps for a process; it is empty when the file cannot be opened. The
// kernel cuts names to 15 characters, so the 11 of "holder-prog" arrive whole.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(LinuxProcessControl, IdentifiesTheProgramOfAProcess) {
  auto pc = make_process_control();
  const auto self_exe = std::filesystem::read_symlink("/proc/self/exe").string();

  // A copy of a system program, removed while it runs: the path is still the program's own.
  test::TempDir dir;
  const auto program = dir.path() / "holder-prog";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  pid_t removed = -1;
  const std::string arg0 = program.string();
  char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>("1000"), nullptr};
  ASSERT_EQ(::posix_spawn(&removed, arg0.c_str(), nullptr, nullptr, argv, environ), 0);
  // The spawned child runs the program once /proc shows it (exec has happened).
  while (comm_of(removed) != "holder-prog") {
  }
  // The process lives on after the unlink, but its exe link now ends in " (deleted)", which
  // identify() has to strip to give the expected path.
  std::filesystem::remove(program);

  // A fork without an exec keeps the parent's program, so its exe link is expected to equal
  // self_exe although the pid differs.
  test::ListeningChild fork_of_this;
  ASSERT_TRUE(fork_of_this.ready());

  std::ifstream max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  ASSERT_TRUE(max_file >> pid_max);

  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string want_name;
    std::string want_path;
  };
  // The last two rows are empty for different reasons: pid_max + 1 has no folder in /proc, while 0
  // is turned away before /proc is read.
  const std::vector<Case> cases = {
      {"this process", static_cast<std::uint32_t>(::getpid()), comm_of(::getpid()), self_exe},
      {"a fork of this process", static_cast<std::uint32_t>(fork_of_this.pid()), comm_of(fork_of_this.pid()), self_exe},
      {"a program removed while it runs", static_cast<std::uint32_t>(removed), "holder-prog", program.string()},
      {"no such process", pid_max + 1, "", ""},
      {"not a process id", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = pc->identify(c.pid);
    EXPECT_EQ(id.name, c.want_name);
    EXPECT_EQ(id.path, c.want_path);
  }
  ::kill(removed, SIGKILL);
  ::waitpid(removed, nullptr, 0);
}

}  // namespace
}  // namespace tavrix::platform
