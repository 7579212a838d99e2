// The Linux lifecycle monitor against the real kernel (route changes in a network namespace the
// test makes) and a stand-in logind on a private D-Bus daemon.
#include "platform/linux/lifecycle_monitor_linux.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using Kind = LifecycleEvent::Kind;

constexpr auto kPatience = 30s;

// The monitor's diagnostics, with a wait for a line.
class Diagnostics {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view text) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(text);
      }
      cv_.notify_all();
    };
  }
  bool wait_for(std::string_view prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::optional<Kind> next_kind(LifecycleEventReceiver& events) {
  auto e = events.receive();
  if (!e) return std::nullopt;
  return e->kind;
}

TEST(LinuxLifecycleMonitor, ConnectivityFollowsTheDefaultRoute) {
  std::string skip;
  std::thread ns([&] {
    // A network namespace of this thread only; the monitor's sockets are made in it.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    const auto ip = [](const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; };
    if (!ip("link set lo up") || !ip("link add v0 type veth peer name v1")) {
      skip = "cannot make a veth pair in the namespace";
      return;
    }
    ASSERT_TRUE(ip("link set v0 up") && ip("link set v1 up") && ip("addr add 198.51.100.2/24 dev v0"));

    Diagnostics diag;
    LinuxLifecycleOptions options;
    options.common.diagnostics = diag.sink();
    options.watch_logind = false;
    auto started = start_linux_lifecycle_monitor(options);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& events = started->events;

    EXPECT_EQ(next_kind(events), Kind::NetworkDown);  // the first report, without a default route
    ASSERT_TRUE(ip("route add default via 198.51.100.1 dev v0"));
    EXPECT_EQ(next_kind(events), Kind::NetworkUp);
    ASSERT_TRUE(ip("addr add 203.0.113.5/24 dev v0"));  // still up: nothing is sent
    ASSERT_TRUE(ip("route del default"));
    EXPECT_EQ(next_kind(events), Kind::NetworkDown);
    ASSERT_TRUE(ip("route add default via 198.51.100.1 dev v0"));
    EXPECT_EQ(next_kind(events), Kind::NetworkUp);
    ASSERT_TRUE(ip("link set v0 down"));  // the route goes with its interface
    EXPECT_EQ(next_kind(events), Kind::NetworkDown);

    started->monitor->stop();
    EXPECT_EQ(next_kind(events), std::nullopt);
  });
  ns.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(LinuxLifecycleMonitor, WithoutASystemBusItRunsAndSaysSo) {
  test::TempDir dir;
  Diagnostics diag;
  LinuxLifecycleOptions options;
  options.common.diagnostics = diag.sink();
  options.bus_address = fmt::format("unix:path={}", (dir.path() / "no-bus").string());
  options.watch_connectivity = false;
  auto started = start_linux_lifecycle_monitor(options);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(diag.wait_for("system D-Bus not available"));
  // Nothing else to watch: the channel closes; the monitor itself still stops cleanly.
  EXPECT_EQ(next_kind(started->events), std::nullopt);
  started->monitor->stop();
}

// A private bus daemon for one test, ended by its process id.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << fmt::format(
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
        (dir / "bus").string());
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string config_arg = "--config-file=" + config.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The address is printed once the bus listens.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

DBusConnection* connect_to(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c != nullptr && !dbus_bus_register(c, &err)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  dbus_error_free(&err);
  return c;
}

void close_connection(DBusConnection* c) {
  if (c == nullptr) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// Owns logind's name on the bus, hands out shutdown delay locks (the read end of a pipe tells
// when the holder closed its end) and announces suspend, resume and shutdown.
class StandInLogind {
 public:
  explicit StandInLogind(const std::string& address) : conn_(connect_to(address)) {
    if (conn_ == nullptr) return;
    DBusError err;
    dbus_error_init(&err);
    owns_ = dbus_bus_request_name(conn_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    dbus_error_free(&err);
    serve_ = std::thread([this] { serve(); });
  }
  ~StandInLogind() {
    stop_ = true;
    if (serve_.joinable()) serve_.join();
    close_connection(conn_);
    for (int fd : lock_ends_) ::close(fd);
  }
  bool ready() const { return owns_; }

  void announce(const char* member, bool start) {
    DBusMessage* m = dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", member);
    dbus_bool_t b = start ? TRUE : FALSE;
    dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    dbus_connection_send(conn_, m, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(m);
  }
  // The unique name of the connection that took the last lock.
  std::string holder() {
    std::lock_guard lock(mu_);
    return holder_;
  }
  // Whether the holder of the last lock has let go of it (its end of the pipe is closed).
  bool lock_released(std::chrono::milliseconds wait) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (lock_ends_.empty()) return false;
      fd = lock_ends_.back();
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  std::size_t locks_handed_out() {
    std::lock_guard lock(mu_);
    return lock_ends_.size();
  }
  // Waits until that many locks have been handed out (a lock may be asked for after the event
  // that follows it has already arrived); answers the count then.
  std::size_t wait_locks(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (locks_handed_out() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return locks_handed_out();
  }

 private:
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(conn_, 20);
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
          int ends[2];
          if (::pipe(ends) == 0) {
            // Counted before the answer leaves, so that a holder that has its lock is counted.
            {
              std::lock_guard lock(mu_);
              lock_ends_.push_back(ends[0]);
              holder_ = dbus_message_get_sender(m);
            }
            DBusMessage* reply = dbus_message_new_method_return(m);
            dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);
            dbus_connection_send(conn_, reply, nullptr);
            dbus_connection_flush(conn_);
            dbus_message_unref(reply);
            ::close(ends[1]);  // the message took its own copy
          }
        }
        dbus_message_unref(m);
      }
    }
  }

  DBusConnection* conn_;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread serve_;
  std::mutex mu_;
  std::vector<int> lock_ends_;
  std::string holder_;
};

TEST(LinuxLifecycleMonitor, LogindSuspendResumeAndShutdownBecomeEvents) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  test::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());

  Diagnostics diag;
  LinuxLifecycleOptions options;
  options.common.diagnostics = diag.sink();
  options.common.shutdown_answer_limit = std::chrono::hours(1);
  options.bus_address = bus.address();
  options.watch_connectivity = false;
  auto started = start_linux_lifecycle_monitor(options);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(diag.wait_for("session and power monitoring active"));
  auto& events = started->events;
  ASSERT_EQ(logind.wait_locks(1), 1u);

  logind.announce("PrepareForSleep", true);
  EXPECT_EQ(next_kind(events), Kind::WillSleep);
  logind.announce("PrepareForSleep", false);
  EXPECT_EQ(next_kind(events), Kind::DidWake);

  // Another program on the bus cannot pose as logind, even when it sends straight to us.
  DBusConnection* impostor = connect_to(bus.address());
  ASSERT_NE(impostor, nullptr);
  DBusMessage* fake = dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
  dbus_bool_t yes = TRUE;
  dbus_message_append_args(fake, DBUS_TYPE_BOOLEAN, &yes, DBUS_TYPE_INVALID);
  dbus_message_set_destination(fake, logind.holder().c_str());
  dbus_connection_send(impostor, fake, nullptr);
  dbus_message_unref(fake);
  // A call answered by the bus after the signal was routed: the signal is queued for us by now.
  DBusError err;
  dbus_error_init(&err);
  (void)dbus_bus_name_has_owner(impostor, "org.freedesktop.login1", &err);
  dbus_error_free(&err);
  close_connection(impostor);

  // The real shutdown comes next, not the impostor's suspend; the lock is held until the
  // application replies.
  logind.announce("PrepareForShutdown", true);
  auto shutting = events.receive();
  ASSERT_TRUE(shutting);
  ASSERT_EQ(shutting->kind, Kind::ShuttingDown);
  EXPECT_FALSE(logind.lock_released(0ms));
  shutting->reply.send();
  EXPECT_TRUE(logind.lock_released(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));

  // Shutdown called off: a new lock is taken for the next one.
  logind.announce("PrepareForShutdown", false);
  logind.announce("PrepareForSleep", true);
  EXPECT_EQ(next_kind(events), Kind::WillSleep);
  EXPECT_EQ(logind.wait_locks(2), 2u);

  started->monitor->stop();
  EXPECT_EQ(next_kind(events), std::nullopt);
}

}  // namespace
}  // namespace tavrix::platform
