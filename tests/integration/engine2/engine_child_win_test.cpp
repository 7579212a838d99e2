// Engine control on Windows with the engine as a real child process: the stand-in engine built for
// Windows beside this test program, the CreateProcessW layer, the TCP-table listener lookup and
// taskkill, real loopback sockets, a recording system proxy and short injected waits. Run under
// Wine in CI.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/app.hpp"
#include "core/engine/carrier.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/engine/engine_logs.hpp"
#include "core/engine/port_probe.hpp"
#include "platform/win/wine.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/waiting_events.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::WaitingEvents;

// The call returns the count of characters copied, without the terminator, so the string is cut to
// that length; a failed call returns 0 and gives an empty path.
std::filesystem::path this_program_folder() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

// A port that nothing listens on right now.
std::uint16_t free_port() {
  // Binding to port 0 lets the system choose the number. The acceptor closes on return, which
  // frees the port for the engine to bind later.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool listening(std::uint16_t port) { return probe_loopback_blocking(port, 500ms); }

// Runs a coroutine on the runtime and blocks the calling thread for its result. The lambda
// captures by reference, so it is the blocking get() that keeps the promise and the task alive
// until the value is set.
template <class T>
T run(util::Runtime& rt, util::Task<T> task) {
  std::promise<T> answer;
  util::asio::co_spawn(
      rt.executor(), [&]() -> util::Task<void> { answer.set_value(co_await std::move(task)); },
      util::asio::detached);
  return answer.get_future().get();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

EngineSettings quick_settings(std::uint16_t control_port) {
  // Probes, retries and polls are short, so a test moves on soon after a change. The deadlines of
  // 20 s for readiness and 5 s for release stay long: they bound a failure and do not slow a
  // normal run.
  EngineSettings s;
  s.control_port = control_port;
  s.port_probe_timeout = 200ms;
  s.readiness_connect_timeout = 200ms;
  s.readiness_retry_interval = 20ms;
  s.readiness_deadline = 20s;
  s.cleanup_release_deadline = 5s;
  s.cleanup_release_poll = 20ms;
  s.settle_local = 300ms;
  s.stop_kill_wait = 50ms;
  s.stop_port_wait_step = 20ms;
  s.stop_port_wait_limit = 200ms;
  return s;
}

// Members are initialised in declaration order, and the constructor relies on it: dir comes before
// log_dir, both come before app because paths() reads them, and control needs app and
// control_port. Keep that order when adding fields.
struct Harness {
  explicit Harness(std::filesystem::path logs = {})
      : log_dir(logs.empty() ? dir.path() / "logs" : std::move(logs)),
        proxy_port(free_port()),
        control_port(free_port()),
        app(product, rt, events, paths(), nullptr),
        control(app, quick_settings(control_port)) {
    // Both callbacks record the request instead of changing the machine's proxy. The mutex is
    // needed because the commands run on runtime threads while the test thread reads the flag
    // through proxy_enabled().
    control.carrier().set_proxy = [this](std::uint16_t port) {
      std::lock_guard lock(proxy_mu);
      proxy_on = true;
      proxy_port_set = port;
      return util::Status{};
    };
    control.carrier().unset_proxy = [this] {
      std::lock_guard lock(proxy_mu);
      proxy_on = false;
      return util::Status{};
    };
    app.wire(&control.commands(), nullptr);
    // Works only after app is built: paths(), called in the initialiser list, creates the config
    // folder this file is written to.
    write_config();
  }
  // Also ends the engine when a failed ASSERT left the test early. The stop has to come before
  // rt.stop(), since run() needs a working executor to get its answer.
  ~Harness() {
    (void)run(rt, control.commands().stop());
    rt.stop();
  }

  // Called while the harness is still being constructed, so it may use only dir and log_dir. It
  // creates the config and data folders but not the log folder.
  AppPaths paths() const {
    AppPaths p;
    p.config_dir = dir.path() / "config";
    p.data_dir = dir.path() / "data";
    p.log_dir = log_dir;
    p.exe_dir = this_program_folder();
    std::filesystem::create_directories(p.config_dir);
    std::filesystem::create_directories(p.data_dir);
    return p;
  }
  std::filesystem::path config_path() const { return dir.path() / "config" / "config.json"; }

  void write_config(Json x_stand_in = nullptr) {
    Json doc = {
        {"log", {{"level", "info"}}},
        {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", proxy_port}}})},
        {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"final", "direct"}}},
        {"experimental", {{"clash_api", {{"external_controller", fmt::format("127.0.0.1:{}", control_port)}, {"secret", "s3cret"}}}}},
    };
    if (!x_stand_in.is_null()) doc["x_stand_in"] = x_stand_in;
    std::ofstream(config_path(), std::ios::trunc) << doc.dump(2);
  }

  JsonResult start(ProxyMode mode) {
    std::string path = util::path_text(config_path());
    return run(rt, control.commands().start(std::move(path), mode));
  }
  void stop() { (void)run(rt, control.commands().stop()); }
  EngineState state() { return control.runtime().snapshot(); }
  ::testing::AssertionResult wait_state(EngineStateKind kind) {
    // The predicate takes a fresh snapshot at each check, so a state that was entered and left
    // between two checks can be missed.
    if (events.wait([&] { return state().kind == kind; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "engine state is " << state().to_json().dump();
  }
  bool wait_status(const Json& payload) {
    return events.wait([&] { return events.has("status-changed", payload); });
  }
  std::optional<std::uint32_t> engine_pid() { return control.runtime().process_manager_snapshot().child_pid; }
  bool proxy_enabled() {
    std::lock_guard lock(proxy_mu);
    return proxy_on;
  }

  test::LogCapture logs;
  test::TempDir dir;
  std::filesystem::path log_dir;
  util::Runtime rt{4, 2};
  WaitingEvents events;
  ProductConfig product;
  std::uint16_t proxy_port;
  std::uint16_t control_port;
  App app;
  EngineControl control;
  std::mutex proxy_mu;
  bool proxy_on = false;
  std::uint16_t proxy_port_set = 0;
};

// Builds the payload expected when an engine ends: exit_payload(1) gives {"code":1,"signal":null},
// and an empty optional gives a null code.
Json exit_payload(std::optional<int> code) {
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["signal"] = nullptr;
  return j;
}

TEST(EngineChildWin, StartAndStopInBothModes) {
  for (auto mode : {ProxyMode::SystemProxy, ProxyMode::ManualProxy}) {
    SCOPED_TRACE(proxy_mode_name(mode));
    Harness h;
    // Replaces the plain configuration the constructor wrote; the two texts differ so that each
    // stream can be traced to where it ends up.
    h.write_config({{"stdout", {"a line for the file only"}}, {"stderr", {"a line for the file and the buffer"}}});
    auto started = h.start(mode);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
    EXPECT_TRUE(listening(h.proxy_port));
    // One check serves both modes: the proxy must be on for SystemProxy and untouched for
    // ManualProxy.
    EXPECT_EQ(h.proxy_enabled(), mode == ProxyMode::SystemProxy);
    ASSERT_TRUE(h.engine_pid());

    h.stop();
    // No waiting here: stop() blocks until the command has finished, so state, proxy, pid and port
    // must already be settled.
    EXPECT_EQ(h.state().kind, EngineStateKind::Idle);
    EXPECT_FALSE(h.proxy_enabled());
    EXPECT_FALSE(h.engine_pid());
    EXPECT_FALSE(listening(h.proxy_port));
    EXPECT_TRUE(h.events.has("status-changed", nullptr));
    // TerminateProcess(h, 1) is reported as code 1 and remapped to 0 for a stop.
    ASSERT_TRUE(h.wait_status(exit_payload(0)));
    EXPECT_FALSE(h.logs.matching(kEngineWindowsTarget, "[win-stop] child_kill_result=Ok pid=").empty());
    EXPECT_FALSE(h.logs.matching(kEngineWindowsTarget, "[win-stop] post_kill_alive_check pid=").empty());

    // Standard error reaches both the in-memory buffer and the daily file, while standard output
    // reaches the file alone.
    auto buffer = h.app.app_data()->take_log_lines(0);
    EXPECT_NE(buffer.find("a line for the file and the buffer"), std::string::npos);
    EXPECT_EQ(buffer.find("a line for the file only"), std::string::npos);
    auto file = read_file(h.log_dir / engine_log_file_name(std::chrono::system_clock::now()));
    EXPECT_NE(file.find("a line for the file only\n"), std::string::npos);
  }
}

TEST(EngineChildWin, EngineThatEndsWhileRunning) {
  struct Case {
    int code;
    EngineStateKind state;
    std::string reason;
  };
  // A non-zero code that nobody asked for is a failure with a reason; code 0 counts as a normal
  // end, so the state is Idle and the reason empty.
  for (const auto& c : {Case{1, EngineStateKind::Failed, "sing-box exited unexpectedly (code=1)"},
                        Case{0, EngineStateKind::Idle, ""}}) {
    SCOPED_TRACE(c.code);
    Harness h;
    // The 2500 ms must outlast the start, or the Running and proxy checks below would meet an
    // engine that has already ended.
    h.write_config({{"exit", {{"code", c.code}, {"after_ms", 2500}}}});
    ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
    ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
    ASSERT_TRUE(h.proxy_enabled());
    ASSERT_TRUE(h.wait_status(exit_payload(c.code)));
    // Waited for separately, so the test does not depend on whether the event or the state change
    // comes first.
    ASSERT_TRUE(h.wait_state(c.state));
    EXPECT_EQ(h.state().reason, c.reason);
    EXPECT_FALSE(h.proxy_enabled());
    EXPECT_FALSE(h.control.runtime().process_manager_snapshot().mode);
  }
}

// A start on top of a running engine ends the older one through the port clean-up (the listener
// found in the TCP table, ended by taskkill); the older engine's end, reported after the start,
// must not touch the newer engine (generation guard).
TEST(EngineChildWin, StartWhileAnOlderEngineRuns) {
  if (platform::win::wine_version())
    GTEST_SKIP() << "Wine's TCP table lists listening rows with owner pid 0: the older engine cannot be found";
  Harness h;
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  // Kept before the second start, because the snapshot afterwards describes the newer engine.
  const auto first = h.engine_pid();
  auto second_start = h.start(ProxyMode::SystemProxy);
  ASSERT_TRUE(second_start.ok()) << second_start.error();
  const auto second = h.engine_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(h.logs.matching(kCoreTarget, "[start] action=1 killed listener pids [").empty());
  // taskkill /F ends a process with exit code 1; it was not stopping, so no remap.
  ASSERT_TRUE(h.wait_status(exit_payload(1)));
  // Checked after the older engine's exit was reported. Had that code 1 been applied to the newer
  // engine, the state would be Failed, as in the test of an unexpected end.
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  EXPECT_EQ(h.engine_pid(), second);
  EXPECT_TRUE(h.proxy_enabled());
}

TEST(EngineChildWin, ReloadNeedsARunningEngine) {
  // The harness has already written a valid configuration, so the refusal comes from the absent
  // engine and not from an absent file.
  Harness h;
  auto none = run(h.rt, h.control.commands().reload_config());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No running process found");
}

// The daily files' housekeeping in a log folder whose path holds non-ASCII characters (a user
// name such as these): old files are found, compressed or deleted by their wide names.
TEST(EngineChildWin, LogHousekeepingInANonAsciiFolder) {
  // Declared before the harness so that it is destroyed after it: the engine is stopped before its
  // log folder is removed.
  test::TempDir base;
  const auto logs = base.path() / std::filesystem::path(u8"Jürgen Øst 用户") / "logs";
  std::filesystem::create_directories(logs);
  // Eight days, or 192 hours, back. The age is set as the write time, since this file's name holds
  // no date.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  const auto old_name = std::filesystem::path(u8"sing-box-日志.log");
  std::ofstream(logs / old_name) << "old\n";
  // Must follow the write, which would set the time to now again.
  std::filesystem::last_write_time(logs / old_name, old_time);
  const auto big_name = std::filesystem::path("sing-box-2020-01-01.log");
  {
    // The scope closes the stream before the harness starts, so all 11 MiB are on disk and no
    // handle is left open. Its write time is now, so despite the 2020 in its name it is expected
    // to be compressed for its size, not deleted for its age.
    std::ofstream big(logs / big_name, std::ios::binary);
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 11; ++i) big << chunk;
  }
  Harness h(logs);
  ASSERT_TRUE(h.start(ProxyMode::ManualProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  // Checked without waiting, so the housekeeping has to be complete by the time the engine is
  // Running.
  EXPECT_FALSE(std::filesystem::exists(logs / old_name));
  EXPECT_FALSE(std::filesystem::exists(logs / big_name));
  EXPECT_TRUE(std::filesystem::exists(logs / "sing-box-2020-01-01.log.gz"));
  EXPECT_TRUE(std::filesystem::exists(logs / engine_log_file_name(std::chrono::system_clock::now())));
  EXPECT_FALSE(h.logs.matching(kEngineLogTarget, "Removed old sing-box log: sing-box-日志.log").empty());
}

}  // namespace
}  // namespace tavrix::core::engine
