// Engine control with the engine as a real child process: the stand-in engine started from its
// build folder, real loopback sockets, a recording system proxy, and short injected waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/app.hpp"
#include "core/engine/carrier.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/engine/engine_logs.hpp"
#include "core/engine/port_probe.hpp"
#include "support/fakes/listening_child.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/waiting_events.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::engine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::kPatience;
using test::WaitingEvents;

std::uint16_t free_port() { return test::unused_port(); }

// A one-connection HTTP server on loopback that answers "hello from <path>".
class TinyHttpServer {
 public:
  TinyHttpServer() : listener_() {
    thread_ = std::thread([this] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before a client came; the thread
      // then simply ends.
      if (c < 0) return;
      char buf[4096];
      std::string req;
      // One read may bring only part of the request, so the bytes are collected up to the blank
      // line that ends the header.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = "hello";
      auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // On Linux, shutting down a listening socket wakes a thread blocked in accept, so the join
  // returns even if no client ever connected.
  ~TinyHttpServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  test::OwnListener listener_;
  std::thread thread_;
};

// A plain HTTP request through the proxy on 127.0.0.1:proxy_port; answers the whole response.
std::string get_through_proxy(std::uint16_t proxy_port, std::uint16_t target_port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy_port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    // The failure comes back as text, so a caller's search for "hello" or "200 OK" fails on it.
    return "connect failed";
  }
  // The ten-second receive timeout ends the read loop below if the proxy goes quiet without
  // closing; the caller then gets what has arrived so far.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The request line carries the absolute URL, the form an HTTP proxy expects. "Connection: close"
  // lets the read loop take the end of the stream as the end of the response.
  auto req = fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n",
                         target_port);
  (void)::write(s, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return out;
}

// Runs a coroutine on the runtime's threads and blocks the caller until its value is there. The
// lambda holds the task and the promise by reference, which works because this frame stays in
// place until the value is set. Call it from the test's thread, not from a runtime thread, which
// it would block.
template <class T>
T run(util::Runtime& rt, util::Task<T> task) {
  std::promise<T> answer;
  util::asio::co_spawn(
      rt.executor(), [&]() -> util::Task<void> { answer.set_value(co_await std::move(task)); },
      util::asio::detached);
  return answer.get_future().get();
}

// For what gives no signal of its own (the engine binding after a reload): looks every 10 ms.
bool eventually(const std::function<bool()>& pred) {
  // The condition is tested before the deadline, so one that already holds returns at once,
  // whatever the time.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool listening(std::uint16_t port) { return probe_loopback_blocking(port, 500ms); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Steps and polls take tens of milliseconds, while the readiness deadline stays at 15 s, so that a
// slow machine still gets its engine up. A test that wants the timeout itself lowers the deadline
// through the harness's tweak.
EngineSettings quick_settings(std::uint16_t control_port) {
  EngineSettings s;
  s.control_port = control_port;
  s.port_probe_timeout = 200ms;
  s.readiness_connect_timeout = 200ms;
  s.readiness_retry_interval = 20ms;
  s.readiness_deadline = 15s;
  s.cleanup_release_deadline = 5s;
  s.cleanup_release_poll = 20ms;
  s.settle_local = 300ms;
  s.stop_kill_wait = 50ms;
  s.stop_port_wait_step = 20ms;
  s.stop_port_wait_limit = 100ms;
  return s;
}

// One application with its engine control, on its own folders and ports.
struct Harness {
  // A proxy of 0 picks a free port; a test that occupies a port beforehand passes that one. The
  // tweak is applied over quick_settings before the engine control is built.
  explicit Harness(std::uint16_t proxy = 0, std::function<void(EngineSettings&)> tweak = {})
      : proxy_port(proxy != 0 ? proxy : free_port()),
        control_port(free_port()),
        app(product, rt, events, paths(), nullptr),
        control(app, settings(tweak)) {
    control.carrier().reload_rebind_wait = 100ms;
    // The system proxy calls are replaced by recorders, so a test leaves the machine's own
    // settings alone. The lock is needed because the engine control may call them on a runtime
    // thread while the test reads the record.
    control.carrier().set_proxy = [this](std::uint16_t port) {
      std::lock_guard lock(proxy_mu);
      proxy_state = {true, port};
      return util::Status{};
    };
    control.carrier().unset_proxy = [this] {
      std::lock_guard lock(proxy_mu);
      // Only the flag is cleared; the last port stays in the record, so a test looks at the port
      // only where it expects the proxy to be on.
      proxy_state.enable = false;
      return util::Status{};
    };
    // The control is built from the app, and the app needs the control's commands, so this link
    // back can be made only once both exist.
    app.wire(&control.commands(), nullptr);
    write_config();
  }
  // The stop comes before rt.stop() because it is a coroutine that needs the running runtime; the
  // other way round, run would wait for an answer that never comes. As a destructor it also covers
  // a test that a failed assertion ends early.
  ~Harness() {
    (void)run(rt, control.commands().stop());
    rt.stop();
  }

  EngineSettings settings(const std::function<void(EngineSettings&)>& tweak) const {
    auto s = quick_settings(control_port);
    if (tweak) tweak(s);
    return s;
  }

  // This runs in the constructor's initialiser list, so it may use only members built before app.
  // The config folder has to exist before the constructor's write_config, since an ofstream
  // creates no folders.
  AppPaths paths() const {
    AppPaths p;
    p.config_dir = dir.path() / "config";
    p.data_dir = dir.path() / "data";
    p.log_dir = dir.path() / "logs";
    p.exe_dir = TAVRIX_STANDIN_ENGINE_DIR;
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

  // Success here does not mean the engine is ready: an engine without a control port also starts
  // successfully and fails later. Tests therefore follow this with wait_state.
  JsonResult start(ProxyMode mode) {
    std::string path = config_path().string();
    return run(rt, control.commands().start(std::move(path), mode));
  }
  void stop() { (void)run(rt, control.commands().stop()); }
  EngineState state() { return control.runtime().snapshot(); }
  ::testing::AssertionResult wait_state(EngineStateKind kind) {
    // The condition looks at the current snapshot, not at recorded payloads, so a state the engine
    // has already left does not count.
    if (events.wait([&] { return state().kind == kind; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "engine state is " << state().to_json().dump();
  }
  bool wait_status(const Json& payload) {
    return events.wait([&] { return events.has("status-changed", payload); });
  }
  std::optional<std::uint32_t> engine_pid() { return control.runtime().process_manager_snapshot().child_pid; }
  // What the system proxy points at.
  struct SystemProxyState {
    bool enable = false;
    std::uint16_t port = 0;
  };
  SystemProxyState system_proxy() {
    std::lock_guard lock(proxy_mu);
    return proxy_state;
  }
  // Makes the running engine exit with that code: the file it reads on SIGHUP asks for it.
  void make_engine_exit(int code) {
    // The file must be written before the signal, because the engine reads it on receiving SIGHUP.
    // A failed ASSERT in here returns from this helper only; the calling test goes on to its next
    // line.
    write_config({{"exit", {{"code", code}, {"after_ms", 0}}}});
    auto pid = engine_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGHUP), 0);
  }

  // Members are built in this order, and later ones read earlier ones: app calls paths(), which
  // needs dir, and control calls settings(), which needs control_port. Keep dir and the ports
  // above app and control.
  test::LogCapture logs;
  test::TempDir dir;
  util::Runtime rt{4, 2};
  WaitingEvents events;
  ProductConfig product;
  std::uint16_t proxy_port;
  std::uint16_t control_port;
  App app;
  EngineControl control;
  std::mutex proxy_mu;
  SystemProxyState proxy_state;
};

// Both keys are present in every payload, with null for the missing one: (0, nullopt) gives code 0
// and signal null, (nullopt, SIGKILL) gives code null and signal 9.
Json exit_payload(std::optional<int> code, std::optional<int> sig) {
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["signal"] = sig ? Json(*sig) : Json(nullptr);
  return j;
}

// Both modes run the same course and differ only in the system proxy, which must point at the
// engine's port in one and stay off in the other. Each pass builds its own harness, so no port,
// folder or recorded event carries over.
TEST(EngineChild, StartsCarriesTrafficAndStopsInBothModes) {
  for (auto mode : {ProxyMode::SystemProxy, ProxyMode::ManualProxy}) {
    SCOPED_TRACE(proxy_mode_name(mode));
    Harness h;
    h.write_config({{"stdout", {"a line for the file only"}}, {"stderr", {"a line for the file and the buffer"}}});
    auto started = h.start(mode);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->is_null());
    ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
    EXPECT_EQ(h.state().mode, "mixed");

    // An open port alone would not show that the engine forwards. Here the request enters at the
    // proxy port, and the answer can only come from this server behind it.
    TinyHttpServer server;
    auto response = get_through_proxy(h.proxy_port, server.port());
    EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
    EXPECT_NE(response.find("hello"), std::string::npos) << response;

    auto proxy = h.system_proxy();
    EXPECT_EQ(proxy.enable, mode == ProxyMode::SystemProxy);
    if (mode == ProxyMode::SystemProxy) {
      EXPECT_EQ(proxy.port, h.proxy_port);
    }
    const auto pid = h.engine_pid();
    ASSERT_TRUE(pid);

    // By the time stop returns, the state, the system proxy, the process record and the port are
    // all settled, so they are checked without waiting. The exit report is an event of its own and
    // may come later.
    h.stop();
    EXPECT_EQ(h.state().kind, EngineStateKind::Idle);
    EXPECT_FALSE(h.system_proxy().enable);
    EXPECT_FALSE(h.engine_pid());
    EXPECT_FALSE(listening(h.proxy_port));
    EXPECT_TRUE(h.events.has("status-changed", nullptr));
    // The kill of a stop is reported as code 1 and remapped to 0.
    ASSERT_TRUE(h.wait_status(exit_payload(0, std::nullopt)));
    // Checked a second time because the late exit report must not turn a stopped engine into a
    // failed one.
    EXPECT_EQ(h.state().kind, EngineStateKind::Idle);

    // The two output streams part here: the line from standard error is in both the memory buffer
    // and the log file, the one from standard output in the file only.
    auto buffer = h.app.app_data()->take_log_lines(0);
    EXPECT_NE(buffer.find("a line for the file and the buffer"), std::string::npos);
    EXPECT_NE(buffer.find("sing-box started"), std::string::npos);
    EXPECT_EQ(buffer.find("a line for the file only"), std::string::npos);
    auto file = read_file(h.dir.path() / "logs" / engine_log_file_name(std::chrono::system_clock::now()));
    EXPECT_NE(file.find("a line for the file only\n"), std::string::npos);
    EXPECT_NE(file.find("a line for the file and the buffer\n"), std::string::npos);
  }
}

// An engine that never opens its control port: the timed-out start leaves nothing behind, without
// anyone calling stop: the engine is killed, the system proxy no longer points at it, the record
// is empty; and the engine's end is still reported (as a stop's kill is).
TEST(EngineChild, ControlPortThatNeverOpensEndsInStartupTimeout) {
  // With a deadline of 300 ms instead of 15 s, the timeout comes quickly.
  Harness t(0, [](EngineSettings& s) { s.readiness_deadline = 300ms; });
  t.write_config({{"no_control", true}});
  ASSERT_TRUE(t.start(ProxyMode::SystemProxy).ok());
  const auto pid = t.engine_pid();
  ASSERT_TRUE(pid);
  // The system proxy is on and the proxy port is open before readiness is decided, so the timeout
  // has something real to undo.
  EXPECT_TRUE(t.system_proxy().enable);
  EXPECT_TRUE(listening(t.proxy_port));
  ASSERT_TRUE(t.wait_state(EngineStateKind::Failed));
  EXPECT_EQ(t.state().reason, "startup timeout");
  EXPECT_FALSE(t.system_proxy().enable);
  EXPECT_FALSE(t.engine_pid());
  EXPECT_FALSE(t.control.runtime().process_manager_snapshot().mode);
  ASSERT_TRUE(t.events.wait([&] { return !t.events.payloads("status-changed").empty(); }));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has reaped would still count as existing, so this is checked after the exit report, and -1
  // means that it is gone altogether.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  EXPECT_FALSE(listening(t.proxy_port));
  EXPECT_EQ(t.state().kind, EngineStateKind::Failed);

  // A stop after the failure finds nothing to end and keeps the Failed state, where the stop of a
  // running engine ends in Idle.
  t.stop();
  EXPECT_EQ(t.state().kind, EngineStateKind::Failed);
  EXPECT_FALSE(t.system_proxy().enable);
}

// The exit code picks the final state: 1 gives Failed with the code in the reason, 0 gives Idle
// with an empty reason. Nobody calls stop, so the clean-up has to follow from the engine's own
// exit.
TEST(EngineChild, EngineThatEndsWhileRunning) {
  struct Case {
    int code;
    EngineStateKind state;
    std::string reason;
  };
  for (const auto& c : {Case{1, EngineStateKind::Failed, "sing-box exited unexpectedly (code=1)"},
                        Case{0, EngineStateKind::Idle, ""}}) {
    SCOPED_TRACE(c.code);
    Harness h;
    ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
    ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
    ASSERT_TRUE(h.system_proxy().enable);
    h.make_engine_exit(c.code);
    // Without a stop the code is reported as it is: 1 stays 1 and is not remapped to 0.
    ASSERT_TRUE(h.wait_status(exit_payload(c.code, std::nullopt)));
    ASSERT_TRUE(h.wait_state(c.state));
    EXPECT_EQ(h.state().reason, c.reason);
    // No system proxy left pointing at a dead port, and no record of a dead engine.
    EXPECT_FALSE(h.system_proxy().enable);
    EXPECT_FALSE(h.control.runtime().process_manager_snapshot().mode);
  }
}

// A program that is not the engine holds the proxy port: the start ends nothing and fails with
// the port text before any state move; the pre-start check names the holder's program; once the
// user agreed (kill_orphans) the holder is ended and the start runs.
TEST(EngineChild, OccupiedProxyPortByAnotherProgramNeedsTheUsersYes) {
  // The child takes over the listening socket, and closing l leaves it as the holder, so the port
  // belongs to another process. The close must wait for ready(), and the port number is read
  // before it.
  test::OwnListener l;
  test::ListeningChild holder(l.fd());
  ASSERT_TRUE(holder.ready());
  const auto port = l.port();
  l.close();
  Harness h(port);
  const auto occupied =
      fmt::format("PORT_OCCUPIED_CANNOT_START:{}: port is occupied and Tavrix could not stop the process", port);

  auto r = h.start(ProxyMode::SystemProxy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), occupied);
  EXPECT_EQ(::kill(holder.pid(), 0), 0) << "the holder was ended without the user's yes";
  // No engine-state event at all shows that the start was refused before it moved, not that it
  // moved and came back.
  EXPECT_TRUE(h.events.payloads("engine-state").empty());
  EXPECT_EQ(h.state().kind, EngineStateKind::Idle);
  EXPECT_FALSE(h.system_proxy().enable);
  EXPECT_EQ(h.logs.matching(kCoreTarget, "[start] action=0 prestart port cleanup failed: port ").size(), 1u);

  // What the repair dialog shows: the holder's program, by name and path.
  auto check = h.control.commands().prestart_check(port);
  ASSERT_TRUE(check.ok()) << check.error();
  // The holder runs the test's own executable, so the expected path is read from /proc/self/exe.
  // The expected name comes from /proc/<pid>/comm, which Linux cuts to 15 characters, so it may be
  // shorter than the file name.
  const auto self_exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // name is null at first only to hold its place: ordered_json compares objects in key order, and
  // the answer has name between pid and path.
  Json holder_json = {{"pid", holder.pid()}, {"name", nullptr}, {"path", self_exe}};
  std::ifstream comm(fmt::format("/proc/{}/comm", holder.pid()));
  std::string name;
  ASSERT_TRUE(std::getline(comm, name));
  holder_json["name"] = name;
  EXPECT_EQ(*check, (Json{{"port_occupied", true},
                          {"orphan_pids", Json::array({holder.pid()})},
                          {"orphan_processes", Json::array({holder_json})}}));

  // The user's yes.
  auto killed = h.control.commands().kill_orphans(port);
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ((*killed)["success"], true);
  EXPECT_EQ(holder.reap(), SIGKILL);
  auto started = h.start(ProxyMode::SystemProxy);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
}

TEST(EngineChild, OccupiedProxyPortByThisProcessFailsTheStart) {
  // l stays open for the whole test, so the holder is the test process itself. The start must
  // refuse with the same text as for another program, and must not kill the process it runs in.
  test::OwnListener l;
  Harness h(l.port());
  auto r = h.start(ProxyMode::SystemProxy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("PORT_OCCUPIED_CANNOT_START:{}: port is occupied and Tavrix could not stop the process",
                                   l.port()));
  EXPECT_TRUE(h.events.payloads("engine-state").empty());
  EXPECT_EQ(h.state().kind, EngineStateKind::Idle);
}

// An engine of ours left over from an earlier run (started here by the test, not by the app)
// holds the proxy and control ports: the start ends it without asking and runs.
TEST(EngineChild, OrphanEngineOnThePortsIsEndedByTheStart) {
  Harness h;
  // The copy has the same ports, but gives the orphan a command line that names another file than
  // the one the start will use.
  const auto orphan_config = h.dir.path() / "orphan.json";
  std::filesystem::copy_file(h.config_path(), orphan_config);
  const auto program = h.control.carrier().engine_program.string();
  const std::string config_arg = orphan_config.string();
  // posix_spawn wants non-const pointers but does not change the strings. program and config_arg
  // are named variables so that their text outlives the call.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("run"), const_cast<char*>("-c"),
                  const_cast<char*>(config_arg.c_str()), const_cast<char*>("--disable-color"), nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t orphan = -1;
  ASSERT_EQ(::posix_spawn(&orphan, program.c_str(), &quiet, nullptr, argv, environ), 0);
  ::posix_spawn_file_actions_destroy(&quiet);
  // Ends and reaps the orphan if an assertion leaves the test early. Once the test has reaped it,
  // pid is set to 0, because the system may give that number to another process.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{orphan};
  // Both ports must be open before the start; otherwise it could find them free and there would be
  // no orphan to end.
  ASSERT_TRUE(eventually([&] { return listening(h.proxy_port) && listening(h.control_port); }));

  auto check = h.control.commands().prestart_check(h.proxy_port);
  ASSERT_TRUE(check.ok()) << check.error();
  // The path is reported with links resolved, hence canonical() on the expected side.
  EXPECT_EQ((*check)["orphan_processes"][0]["path"], std::filesystem::canonical(program).string());
  EXPECT_EQ((*check)["orphan_processes"][0]["name"], "sing-box");

  auto r = h.start(ProxyMode::SystemProxy);
  ASSERT_TRUE(r.ok()) << r.error();
  int status = 0;
  // The orphan is the test's own child, so waitpid both removes it and tells how it ended.
  ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
  reap.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(h.logs.matching(kCoreTarget, fmt::format("[start] action=0 killed listener pids [{}] on :{}", orphan,
                                                      h.proxy_port))
                .size(),
            1u);
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  EXPECT_NE(h.engine_pid(), static_cast<std::uint32_t>(orphan));
  EXPECT_TRUE(h.system_proxy().enable);
}

// An engine whose grandchild keeps its ports and output pipes after it ended: the end is still
// reported, and the next start ends the grandchild and runs.
TEST(EngineChild, LingeringGrandchildHoldingThePorts) {
  Harness h;
  // The grandchild holds the ports for 20 s, far beyond the 100 ms that quick_settings allows a
  // stop to wait for them. The stop therefore returns with the port still taken and says so in the
  // log.
  h.write_config({{"hold_ports_ms", 20000}});
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  h.stop();
  EXPECT_TRUE(listening(h.proxy_port));
  ASSERT_TRUE(h.wait_status(exit_payload(0, std::nullopt)));
  EXPECT_FALSE(h.logs.matching(kCoreTarget, "[stop] action=1 returning with :").empty());

  // Takes the request out of the file again, so that the second engine leaves no grandchild behind
  // when the harness stops it.
  h.write_config();
  auto r = h.start(ProxyMode::SystemProxy);
  ASSERT_TRUE(r.ok()) << r.error();
  // Actions are counted from 0 within one harness: the first start is 0, the stop 1 and this start
  // 2.
  EXPECT_FALSE(h.logs.matching(kCoreTarget, "[start] action=2 killed listener pids [").empty());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  EXPECT_TRUE(h.system_proxy().enable);
}

// A start on top of a running engine ends the older one through the port clean-up; the older
// engine's end (reported after the start) must not touch the newer engine.
TEST(EngineChild, StartWhileAnOlderEngineIsBeingEnded) {
  Harness h;
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  const auto first = h.engine_pid();
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  const auto second = h.engine_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // The older engine is killed by the port clean-up and not by a stop, so its end is reported as
  // signal 9 with a null code, without the remapping to 0.
  ASSERT_TRUE(h.wait_status(exit_payload(std::nullopt, SIGKILL)));
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  // Compared only after the older engine's end was reported, since that report is what could
  // wrongly clear the newer record.
  EXPECT_EQ(h.engine_pid(), second);
  EXPECT_TRUE(h.system_proxy().enable);
  EXPECT_EQ(::kill(static_cast<pid_t>(*first), 0), -1);
}

// Whichever start comes second finds the other's engine on the ports and ends it, so both answer
// with success and one engine is left. Which of the two survives is open, so the test does not
// ask.
TEST(EngineChild, TwoStartsRacing) {
  Harness h;
  std::promise<JsonResult> a, b;
  // run would block until the first start had answered, so both are launched here before either is
  // waited for. p is captured by value because it changes with each pass; h and the promises
  // outlive the coroutines' answers, which are awaited below.
  for (auto* p : {&a, &b}) {
    util::asio::co_spawn(
        h.rt.executor(),
        [&h, p]() -> util::Task<void> {
          std::string path = h.config_path().string();
          p->set_value(co_await h.control.commands().start(std::move(path), ProxyMode::SystemProxy));
        },
        util::asio::detached);
  }
  auto ra = a.get_future().get();
  auto rb = b.get_future().get();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  // Waiting for the killed engine's report first makes sure that the state and pid read next are
  // the survivor's.
  ASSERT_TRUE(h.wait_status(exit_payload(std::nullopt, SIGKILL)));
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  auto pid = h.engine_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  TinyHttpServer server;
  EXPECT_NE(get_through_proxy(h.proxy_port, server.port()).find("hello"), std::string::npos);
}

TEST(EngineChild, ReloadTakesUpTheChangedConfiguration) {
  for (auto mode : {ProxyMode::SystemProxy, ProxyMode::ManualProxy}) {
    SCOPED_TRACE(proxy_mode_name(mode));
    Harness h;
    // With no engine started yet, a reload must fail with its own text and not start one.
    auto none = run(h.rt, h.control.commands().reload_config());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "No running process found");

    ASSERT_TRUE(h.start(mode).ok());
    ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
    const auto pid = h.engine_pid();
    const auto old_port = h.proxy_port;
    // The new port goes into the harness first, since write_config takes it from there. old_port
    // is kept to show later that the engine let go of it.
    h.proxy_port = free_port();
    h.write_config();
    auto r = run(h.rt, h.control.commands().reload_config());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json("Configuration reloaded successfully"));
    // The same pid before and after shows that the engine took up the file in place and was not
    // restarted.
    EXPECT_EQ(h.engine_pid(), pid);
    EXPECT_EQ(h.state().kind, EngineStateKind::Running);
    TinyHttpServer server;
    // The reload may answer before the engine has bound its new port, so this polls. The old port
    // is checked only after the new one is open.
    ASSERT_TRUE(eventually([&] { return listening(h.proxy_port); }));
    EXPECT_NE(get_through_proxy(h.proxy_port, server.port()).find("hello"), std::string::npos);
    EXPECT_FALSE(listening(old_port));
    // In system proxy mode the setting must follow to the new port; in manual mode a reload must
    // not switch it on.
    auto proxy = h.system_proxy();
    EXPECT_EQ(proxy.enable, mode == ProxyMode::SystemProxy);
    if (mode == ProxyMode::SystemProxy) {
      EXPECT_EQ(proxy.port, h.proxy_port);
    }
  }
}

TEST(EngineChild, VersionAndEffectiveConfiguration) {
  Harness h;
  auto v = run(h.rt, h.control.commands().version());
  ASSERT_TRUE(v.ok()) << v.error();
  const auto text = v->get<std::string>();
  // rfind from position 0 tests only the beginning of the text. The final line break is expected
  // too, so the text arrives untrimmed.
  EXPECT_EQ(text.rfind("sing-box version ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');

  auto c = run(h.rt, h.control.commands().read_effective_config());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->get<std::string>(), read_file(h.config_path()));
  // Without the file the command must answer with an error, not with an empty configuration.
  std::filesystem::remove(h.config_path());
  auto missing = run(h.rt, h.control.commands().read_effective_config());
  ASSERT_FALSE(missing.ok());
}

}  // namespace
}  // namespace tavrix::core::engine
