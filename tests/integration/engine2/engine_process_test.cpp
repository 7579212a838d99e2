// The engine as a process of the system: the stand-in engine started through the platform's
// child-process layer holds nothing of the application but its standard streams, and ends when
// the application is killed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/browser_launcher.hpp"
#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kEngine = fs::path(TAVRIX_STANDIN_ENGINE_DIR) / "sing-box";
const fs::path kSpawner = fs::path(TAVRIX_SPAWN_AND_WAIT);

// A configuration with one mixed inbound on a free loopback port and a control interface.
fs::path write_engine_config(const fs::path& dir) {
  auto file = dir / "config.json";
  std::ofstream(file) << R"({"log":{"level":"info"},
    "inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
    "outbounds":[{"type":"direct","tag":"direct"}],
    "experimental":{"clash_api":{"external_controller":"127.0.0.1:0","secret":"s"}}})";
  return file;
}

// fd number -> what it points at, of a process.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A child reparented to a parent that does not reap stays a zombie: it has ended all the same.
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Descriptors of this process that a child must not get: a file and a socket opened without
// close-on-exec, as a library might.
struct LeakBait {
  explicit LeakBait(const fs::path& dir) {
    file_path = dir / "application.log";
    std::ofstream(file_path) << "log";
    file = ::open(file_path.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  }
  ~LeakBait() {
    ::close(file);
    ::close(socket);
  }
  fs::path file_path;
  int file = -1;
  int socket = -1;
};

TEST(EngineProcess, HoldsOnlyItsStandardStreamsAndItsOwnFiles) {
  test::TempDir dir;
  LeakBait bait(dir.path());
  ASSERT_GE(bait.file, 0);
  ASSERT_GE(bait.socket, 0);
  const auto ours = open_descriptors(::getpid());

  // The follower thread reports until the child's output has closed, which may be after this test
  // has returned: what it reports into is shared with it.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
  };
  auto seen = std::make_shared<Seen>();
  auto child = spawn_child({kEngine, {"run", "-c", write_engine_config(dir.path()).string(), "--disable-color"}},
                           [seen](ChildEvent e) {
                             std::lock_guard lock(seen->mu);
                             if (e.text.find("sing-box started") != std::string::npos) seen->started = true;
                             seen->cv.notify_all();
                           });
  ASSERT_TRUE(child.ok()) << child.error();
  {
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 30s, [&] { return seen->started; }));
  }
  const auto theirs = open_descriptors(static_cast<pid_t>((*child)->pid()));
  (void)(*child)->kill();

  ASSERT_TRUE(theirs.contains(0) && theirs.contains(1) && theirs.contains(2));
  EXPECT_EQ(theirs.at(0), "/dev/null");
  std::set<std::string> ours_targets;
  for (const auto& [fd, target] : ours) ours_targets.insert(target);
  for (const auto& [fd, target] : theirs) {
    if (fd <= 2) continue;  // the output pipes are shared with us by design
    if (target.rfind("anon_inode:", 0) == 0) continue;  // epoll and the like are all named alike
    EXPECT_FALSE(ours_targets.contains(target)) << "the engine holds our descriptor " << fd << " -> " << target;
  }
  EXPECT_FALSE(ours_targets.empty());
}

// The opener of folders and addresses: xdg-open (here a script that lists what it holds).
TEST(EngineProcess, OpenerHoldsOnlyItsStandardStreams) {
  test::TempDir dir;
  LeakBait bait(dir.path());
  const auto listing = dir.path() / "fds";
  const auto opener = dir.path() / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > '"
                        << listing.string() << ".tmp'\nmv '" << listing.string() << ".tmp' '" << listing.string()
                        << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  auto opened = make_browser_launcher()->open_url("https://example.invalid/");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.ok()) << opened.error();
  for (int i = 0; i < 300 && !fs::exists(listing); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(listing));

  std::ifstream in(listing);
  const std::string socket_target = fs::read_symlink("/proc/self/fd/" + std::to_string(bait.socket)).string();
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_EQ(line.find(bait.file_path.string()), std::string::npos) << line;
    EXPECT_EQ(line.find(socket_target), std::string::npos) << line;
  }
  EXPECT_GE(count, 3);
}

// The application killed outright (kill -KILL, a crash) takes its engine with it.
TEST(EngineProcess, EndsWhenTheApplicationIsKilled) {
  test::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string config = write_engine_config(dir.path()).string();
  std::string program = kSpawner.string(), engine = kEngine.string(), run = "run", c = "-c", cfg = config;
  char* argv[] = {program.data(), engine.data(), run.data(), c.data(), cfg.data(), nullptr};
  pid_t app = 0;
  ASSERT_EQ(::posix_spawn(&app, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string text;
  char buf[256];
  while (text.find('\n') == std::string::npos) {
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  unsigned engine_pid = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "child %u", &engine_pid), 1) << text;
  ASSERT_FALSE(process_gone(static_cast<pid_t>(engine_pid)));

  ASSERT_EQ(::kill(app, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(static_cast<pid_t>(engine_pid))); ++i)
    std::this_thread::sleep_for(25ms);
  if (!gone) ::kill(static_cast<pid_t>(engine_pid), SIGKILL);
  EXPECT_TRUE(gone) << "the engine outlived the application";
}

}  // namespace
}  // namespace tavrix::platform
