/*
 * Drives engine start, stop, reload and the service watchdog in TUN mode against a fake service,
 * with a stub engine program and real loopback ports. TunFixture wires the runtime, the engine,
 * the carrier and a TunRoad around the fake; the tests run engine tasks to their end through
 * run_task and then compare the call list, the events, the snapshots and the runtime files.
 * WatchdogFixture leaves out engine_start: it sets the engine record by hand and spawns the
 * watchdog itself, so a test can change the service state between two looks. Watchdog and engine
 * tasks run on the runtime's threads while the test thread changes the fake, so tests poll with
 * eventually instead of expecting immediate effects.
 */
#include "core/engine/tun/tun_engine.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/engine/reload.hpp"
#include "core/engine/start_stop.hpp"
#include "core/engine/tun/tun_road.hpp"
#include "support/fakes/fake_port_listeners.hpp"
#include "support/fakes/fake_process_control.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TUN service whose state the test sets; every call is noted in order.
class FakeTunService : public TunService {
 public:
  // Atomic because the test thread sets it while the watchdog reads it from a runtime thread.
  std::atomic<egress::ServiceState> state{egress::ServiceState::Stopped};
  // Counts the looks at the service; tests use it to tell that the watchdog is looking, or that it
  // is held back.
  std::atomic<int> queries{0};
  std::atomic<int> dns_restores{0};
  std::optional<std::string> refuse_start;
  // The service does not answer a stop (it stays as it is).
  std::optional<std::string> refuse_stop;
  // Called by an accepted start before the state turns Running, so the ports it opens already
  // answer when the service is first seen running. A restart does not call it; listeners from the
  // first start are still open then.
  std::function<void()> on_start;

  util::Status start_tun_service(const std::string& engine, const std::string& config) override {
    // Noted before the refusal is checked, so a refused start also appears in the call list.
    note("start " + engine + " " + config);
    if (refuse_start) return util::error(*refuse_start);
    if (on_start) on_start();
    state = egress::ServiceState::Running;
    return {};
  }
  util::Status stop_tun_service() override {
    note("stop");
    // A refusal leaves the state as the test set it, which lets a test decide later how the
    // service ends.
    if (refuse_stop) return util::error(*refuse_stop);
    state = egress::ServiceState::Stopped;
    return {};
  }
  util::Status restart_tun_service(const std::string& engine, const std::string& config) override {
    note("restart " + engine + " " + config);
    state = egress::ServiceState::Running;
    return {};
  }
  egress::ServiceState query_service_state() override {
    ++queries;
    return state.load();
  }
  void restore_dns_after_crash() override { ++dns_restores; }
  util::Status ensure_installed_now() override { return {}; }

  // Also used by the fixture's unset_proxy, so that service calls and the proxy change share one
  // ordered list.
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy taken under the lock; the caller can compare it while other threads still add
  // calls.
  std::vector<std::string> noted() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Polls every 5 ms until the predicate holds or the limit passes. The predicate runs on the
// calling thread, so whatever it reads must be fit for reading while runtime threads write it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: the condition may have become true during the final sleep.
  return pred();
}

// Members are destroyed in reverse order, so what the engine and the carrier point to (runtime,
// events, listeners, processes) is declared before them.
struct TunFixture {
  test::LogCapture logs;
  util::Runtime rt{2, 2};
  test::TempDir dir;
  test::RecordingEvents events;
  std::shared_ptr<AppData> data = std::make_shared<AppData>();
  test::FakePortListeners listeners;
  test::FakeProcessControl processes;
  // Not run by any thread: the kernel completes connections to a listening socket by itself, so a
  // connect to the port succeeds without an accept.
  boost::asio::io_context control_io;
  // The engine's control port: free at the start, answering once the service runs.
  std::uint16_t control_port = [] {
    // Binding port 0 lets the system choose a free port; the acceptor closes on return, which
    // leaves that port free again.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    return a.local_endpoint().port();
  }();
  std::optional<boost::asio::ip::tcp::acceptor> control;
  std::unique_ptr<EngineRuntime> engine;
  std::shared_ptr<FakeTunService> service = std::make_shared<FakeTunService>();
  EngineCarrier carrier;

  TunFixture() {
    EngineSettings s;
    s.config_dir = dir.path();
    s.control_port = control_port;
    s.settle_tun = 10ms;
    s.stop_port_wait_limit = 0ms;
    engine = std::make_unique<EngineRuntime>(EngineDeps{rt.executor(), &events, data, &listeners, &processes}, s);
    carrier.engine_program = dir.path() / "sing-box";
    // The stub succeeds only when its first argument is "check" and its third names an existing
    // file; any other call exits with an error. The temporary stream is closed at the end of this
    // statement, so the script is complete before it is made executable and run.
    std::ofstream(carrier.engine_program) << "#!/bin/sh\n[ \"$1\" = check ] && [ -f \"$3\" ]\n";
    ::chmod(carrier.engine_program.c_str(), 0755);
    carrier.blocking = rt.blocking_executor();
    service->on_start = [this] {
      // Opened once and kept open across a stop; a test that needs the port free again must reset
      // control itself.
      if (!control) {
        control.emplace(control_io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), control_port});
      }
    };
    carrier.unset_proxy = [this] {
      service->note("unset_proxy");
      return util::Status{};
    };
    TunRoadSettings road;
    // Intervals far below the defaults (20 ms instead of 1000 ms) keep the tests short; the fixed
    // sleeps in the tests are chosen to span several of them.
    road.watchdog_interval = 20ms;
    road.watchdog_activation_pause = 10ms;
    road.activation.settle = 10ms;
    road.activation.ready_limit = 3000ms;
    road.activation.poll = 20ms;
    // Without probing the road creates no egress monitor, so only the watchdog looks at the
    // service in the background.
    carrier.tun = std::make_shared<TunRoad>(*engine, rt, service, std::nullopt, road);
    write_config(R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":1},)"
                 R"({"type":"tun","address":["172.19.0.1/30"]}],"outbounds":[{"type":"direct"}]})");
  }
  fs::path config() const { return dir.path() / "config.json"; }
  void write_config(const std::string& text) { std::ofstream(config(), std::ios::trunc) << text; }
  std::vector<nlohmann::ordered_json> status_changes() { return events.payloads(kStatusChangedEvent); }
  std::vector<std::string> runtime_files() {
    // Lists the files whose name starts with "runtime-"; rfind with position 0 matches at the
    // beginning only.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("runtime-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
};

// Follows one whole run: start, a second start over the first, stop, and the quiet time after it.
TEST(TunEngine, ConnectAndDisconnectThroughTheService) {
  TunFixture f;
  const auto before = f.engine->engine_generation();
  auto started = test::run_task(f.rt, engine_start(*f.engine, f.carrier, f.config().string(), ProxyMode::TunProxy));
  ASSERT_TRUE(started) << started.error();
  // engine_start raises the generation once and start_tun once more, so a start from generation 5
  // ends at 7.
  EXPECT_EQ(f.engine->engine_generation(), before + 2);

  auto entry = f.carrier.tun->config_cache_get();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source_path, f.config().string());
  // The entry must carry the final generation: read_cached_effective_config ignores an entry whose
  // number differs from the engine's.
  EXPECT_EQ(entry->generation, f.engine->engine_generation());
  EXPECT_TRUE(fs::exists(entry->runtime_path));
  // The service runs the runtime copy; the system proxy is cleared only after that.
  EXPECT_EQ(f.service->noted(),
            (std::vector<std::string>{"start " + f.carrier.engine_program.string() + " " + entry->runtime_path.string(),
                                      "unset_proxy"}));
  auto snap = f.engine->process_manager_snapshot();
  EXPECT_EQ(snap.mode, ProxyMode::TunProxy);
  EXPECT_FALSE(snap.child_pid);
  // Running may be reached after engine_start has returned, hence the polling.
  EXPECT_TRUE(eventually([&] { return f.engine->snapshot().kind == EngineStateKind::Running; }));
  EXPECT_EQ(f.logs.matching(egress::kEgressLogTarget, "[egress] initial policy: SystemDefault; preparation=").size(), 1u);

  // While it runs the effective configuration is the runtime copy.
  auto effective = test::run_task(f.rt, read_effective_config(*f.engine, f.carrier));
  ASSERT_TRUE(effective);
  // The source text has no spaces or line breaks around this address, so the search matches the
  // source and the copy alike; it shows that the tun inbound survived the patching.
  EXPECT_NE(effective->find("\"172.19.0.1/30\""), std::string::npos);

  // A second start replaces the entry and deletes the first runtime file.
  const auto first_runtime = entry->runtime_path;
  f.control.reset();  // no leftover listener for the start's port check
  // With control empty, on_start opens the listener anew, and this start finds its port answering
  // too.
  ASSERT_TRUE(test::run_task(f.rt, engine_start(*f.engine, f.carrier, f.config().string(), ProxyMode::TunProxy)));
  EXPECT_FALSE(fs::exists(first_runtime));
  EXPECT_EQ(f.runtime_files().size(), 1u);

  ASSERT_TRUE(test::run_task(f.rt, engine_stop(*f.engine, f.carrier)));
  EXPECT_EQ(f.service->noted().back(), "stop");
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Idle);
  EXPECT_FALSE(f.engine->process_manager_snapshot().mode);
  ASSERT_FALSE(f.status_changes().empty());
  // A stop by the user is told as a null payload, a failure as an object with code and signal.
  EXPECT_TRUE(f.status_changes().back().is_null());
  // The watchdog of the stopped run reported nothing; after the stop config.json is effective again.
  std::this_thread::sleep_for(60ms);
  // The 60 ms pause covers three watchdog intervals; a watchdog that took the stop for a crash
  // would have added a payload that is not null.
  for (const auto& p : f.status_changes()) EXPECT_TRUE(p.is_null());
  EXPECT_EQ(f.service->dns_restores, 0);
  effective = test::run_task(f.rt, read_effective_config(*f.engine, f.carrier));
  ASSERT_TRUE(effective);
  EXPECT_EQ(fs::path(f.config()).filename(), "config.json");
  EXPECT_EQ(effective->find("runtime"), std::string::npos);
}

// A stop error must leave the engine shown as running, since the service may still be carrying
// traffic.
TEST(TunEngine, ADisconnectTheServiceDoesNotAnswerIsNotShownAsDone) {
  TunFixture f;
  ASSERT_TRUE(test::run_task(f.rt, engine_start(*f.engine, f.carrier, f.config().string(), ProxyMode::TunProxy)));
  ASSERT_TRUE(eventually([&] { return f.engine->snapshot().kind == EngineStateKind::Running; }));

  f.service->refuse_stop = "the service did not answer within 30 s";
  auto stopped = test::run_task(f.rt, engine_stop(*f.engine, f.carrier));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Failed to stop TUN process: the service did not answer within 30 s");
  // The engine and its DNS change may still be in place: not idle, the record kept, no DNS
  // restore of a crash, and the failure told to the page.
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Running);
  EXPECT_EQ(f.engine->process_manager_snapshot().mode, ProxyMode::TunProxy);
  EXPECT_EQ(f.service->dns_restores, 0);
  const auto logs = f.events.payloads(kBackendLogEventName);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().dump(), R"([1,"Failed to stop TUN process: the service did not answer within 30 s"])");

  // The next disconnect asks the service again and, once it answers, ends as usual.
  f.service->refuse_stop.reset();
  ASSERT_TRUE(test::run_task(f.rt, engine_stop(*f.engine, f.carrier)));
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Idle);
  EXPECT_FALSE(f.engine->process_manager_snapshot().mode);
}

// Here the failed stop leaves a debt: the later end of the service counts as an exit with code 0,
// so the state goes to Idle and not to Failed.
TEST(TunEngine, AServiceThatStopsLateAfterAFailedDisconnectEndsAsThatStop) {
  TunFixture f;
  ASSERT_TRUE(test::run_task(f.rt, engine_start(*f.engine, f.carrier, f.config().string(), ProxyMode::TunProxy)));
  ASSERT_TRUE(eventually([&] { return f.engine->snapshot().kind == EngineStateKind::Running; }));
  f.service->refuse_stop = "the service did not answer";
  // Still stop pending when the stop gave up: the watchdog is not to wait for a "running" first.
  f.service->state = egress::ServiceState::StopPending;
  ASSERT_FALSE(test::run_task(f.rt, engine_stop(*f.engine, f.carrier)));
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Running);

  // The service ends after all: that is the stop the user asked for, not a crash.
  f.service->state = egress::ServiceState::Stopped;
  // No second engine_stop is made; the watchdog alone has to notice the end and finish the stop.
  ASSERT_TRUE(eventually([&] { return f.engine->snapshot().kind == EngineStateKind::Idle; }));
  EXPECT_FALSE(f.engine->process_manager_snapshot().mode);
  EXPECT_EQ(f.service->dns_restores, 0);
}

// Needs two listening ports, because the activation waits for the mixed inbound besides the
// control port. The fixture's port becomes the mixed one and a new one is picked for control,
// which is why the engine and the road are built again below.
TEST(TunEngine, ReloadBringsTheServiceOntoTheChangedConfiguration) {
  TunFixture f;
  // The engine's mixed inbound answers once the service runs (the activation waits for it).
  const std::uint16_t mixed = f.control_port;
  f.control_port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    return a.local_endpoint().port();
  }();
  std::optional<boost::asio::ip::tcp::acceptor> mixed_listener;
  f.service->on_start = [&] {
    // Each listener is opened only if absent, since binding the same port twice would throw.
    if (!f.control) f.control.emplace(f.control_io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), f.control_port});
    if (!mixed_listener) mixed_listener.emplace(f.control_io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), mixed});
  };
  EngineSettings s = f.engine->settings();
  s.control_port = f.control_port;
  f.engine = std::make_unique<EngineRuntime>(EngineDeps{f.rt.executor(), &f.events, f.data, &f.listeners, &f.processes}, s);
  TunRoadSettings road;
  road.watchdog_interval = 20ms;
  road.activation.settle = 10ms;
  road.activation.poll = 20ms;
  // TunRoad keeps a reference to the engine it was built with, and that engine has just been
  // replaced; the old road must not be used any more.
  f.carrier.tun = std::make_shared<TunRoad>(*f.engine, f.rt, f.service, std::nullopt, road);
  // The final outbound serves as the visible mark that tells the first configuration from the
  // changed one.
  const auto config = [&](const std::string& rule) {
    return R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":)" + std::to_string(mixed) +
           R"(},{"type":"tun","address":["172.19.0.1/30"]}],"outbounds":[{"type":"direct"}],"route":{"final":")" + rule +
           R"("}})";
  };
  f.write_config(config("direct"));

  // Asked before any start, so the record holds no mode and the reload has to fail without
  // touching the service.
  auto no_engine = test::run_task(f.rt, reload_config(*f.engine, f.carrier));
  EXPECT_EQ(no_engine.error(), "No running process found");

  ASSERT_TRUE(test::run_task(f.rt, engine_start(*f.engine, f.carrier, f.config().string(), ProxyMode::TunProxy)));
  const auto first = f.carrier.tun->config_cache_get()->runtime_path;

  f.write_config(config("proxy"));
  auto reloaded = test::run_task(f.rt, reload_config(*f.engine, f.carrier));
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(*reloaded, "Configuration reloaded successfully");
  const auto entry = f.carrier.tun->config_cache_get();
  ASSERT_TRUE(entry);
  // A reload writes a new runtime file instead of overwriting the one the service was started
  // with.
  EXPECT_NE(entry->runtime_path, first);
  EXPECT_EQ(f.service->noted().back(), "restart " + f.carrier.engine_program.string() + " " + entry->runtime_path.string());
  auto effective = test::run_task(f.rt, read_effective_config(*f.engine, f.carrier));
  ASSERT_TRUE(effective);
  // The space after the colon matters: the source is written without it, so the text found here
  // comes from a newly serialised copy, not from config.json read as it is.
  EXPECT_NE(effective->find("\"final\": \"proxy\""), std::string::npos) << *effective;
  (void)test::run_task(f.rt, engine_stop(*f.engine, f.carrier));
}

// One case fails on the configuration, the other at the service. In both the caller gets the error
// text without a prefix and the record keeps no mode.
TEST(TunEngine, FailedStartsEndFailedWithTheTextUnchanged) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> refuse;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"configuration not an object", "[1]", std::nullopt, "configuration must be a JSON object"},
      {"service refused", R"({"inbounds":[{"type":"tun"}]})", "elevated install-service failed: declined",
       "elevated install-service failed: declined"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no state, runtime file or generation carries over from
    // the one before.
    TunFixture f;
    f.write_config(c.config);
    f.service->refuse_start = c.refuse;
    auto r = test::run_task(f.rt, engine_start(*f.engine, f.carrier, f.config().string(), ProxyMode::TunProxy));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    auto state = f.engine->snapshot();
    EXPECT_EQ(state.kind, EngineStateKind::Failed) << c.name;
    EXPECT_FALSE(f.engine->process_manager_snapshot().mode) << c.name;
  }
}

// A running TUN engine whose watchdog the test drives.
struct WatchdogFixture : TunFixture {
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;
  std::atomic<bool> ended{false};
  WatchdogFixture() {
    (void)engine->transition(EngineEvent::start("tun"));
    // Read after the start transition, so the watchdog gets the epoch of this run.
    epoch = engine->snapshot().epoch;
    generation = engine->bump_engine_generation();
    {
      // The inner scope releases the record's lock before the next transition and before the
      // watchdog, which reads the record, is spawned.
      auto pm = engine->lock_process_manager();
      pm->mode = std::make_shared<const ProxyMode>(ProxyMode::TunProxy);
      pm->config_path = std::make_shared<const std::string>(config().string());
    }
    (void)engine->transition(EngineEvent::mark_running());
    // Set before the spawn, so the first look already finds the service running.
    service->state = egress::ServiceState::Running;
    util::asio::co_spawn(rt.executor(), tun_service_watchdog(*engine, carrier, epoch, generation),
                         [this](std::exception_ptr) { ended = true; });
  }
  void seen_running() {
    // Waits for two further looks, for example from 4 to 6. The fake counts a query before it
    // returns the state, so the first new count does not show that the watchdog has dealt with the
    // answer; the second does, because a look begins only after the previous one is done.
    const int q = service->queries;
    ASSERT_TRUE(eventually([&] { return service->queries > q + 1; }));
  }
};

TEST(TunWatchdog, AServiceThatStopsAfterRunningIsReportedAsAFailure) {
  WatchdogFixture f;
  f.seen_running();
  const auto stopped_at = std::chrono::steady_clock::now();
  f.service->state = egress::ServiceState::Stopped;
  ASSERT_TRUE(eventually([&] { return !f.status_changes().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
  EXPECT_EQ(f.status_changes()[0].dump(), R"({"code":null,"signal":null})");
  // The same failure as an engine of the other modes that dies: the page shows its failure box.
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Failed);
  // The unknown exit code is null in the event but appears as -1 in the reason.
  EXPECT_EQ(f.engine->snapshot().reason, "sing-box exited unexpectedly (code=-1)");
  EXPECT_TRUE(eventually([&] { return f.ended.load(); }));
  // Not a user stop: the DNS override is undone through the elevated road, the record cleared.
  EXPECT_EQ(f.service->dns_restores, 1);
  EXPECT_FALSE(f.engine->process_manager_snapshot().mode);
  // The end of a run moves the generation too, so anything still tied to the old number is out of
  // date.
  EXPECT_GT(f.engine->engine_generation(), f.generation);
  EXPECT_EQ(f.logs.matching(kWatchdogTarget, "[win-svc-watchdog] service transitioned to stopped").size(), 1u);
}

TEST(TunWatchdog, APlannedRestartDuringActivationIsNotReported) {
  WatchdogFixture f;
  f.seen_running();
  f.engine->egress().egress_activation_in_progress() = true;
  const int q = f.service->queries;
  f.service->state = egress::ServiceState::Stopped;
  // The pause between checks is 10 ms while the flag is set, so this leaves room for about ten of
  // them.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.service->queries, q);  // no look while the flag is set
  f.service->state = egress::ServiceState::Running;
  f.engine->egress().egress_activation_in_progress() = false;
  // Two looks that find the service running again show that the watchdog survived the gap without
  // a report.
  f.seen_running();
  EXPECT_TRUE(f.status_changes().empty());
  EXPECT_FALSE(f.ended);
  f.service->state = egress::ServiceState::NotInstalled;  // gone counts as stopped
  ASSERT_TRUE(eventually([&] { return !f.status_changes().empty(); }));
}

TEST(TunWatchdog, AUserStopWhileItWaitsForTheLockEndsItSilently) {
  WatchdogFixture f;
  f.seen_running();
  {
    // The stop holds the engine lock, moves the generation and stops the service meanwhile.
    auto lock = test::run_task(f.rt, f.engine->engine_lock().lock());
    const int q = f.service->queries;
    // Three intervals: long enough for the watchdog to come due and block on the engine lock.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(f.service->queries, q);  // waiting for the lock
    // Moved while the lock is still held. When the watchdog gets the lock it finds another
    // generation and ends; with the old number it would take the stopped service for a crash.
    f.engine->bump_engine_generation();
    f.service->state = egress::ServiceState::Stopped;
  }
  ASSERT_TRUE(eventually([&] { return f.ended.load(); }));
  EXPECT_TRUE(f.status_changes().empty());
  EXPECT_EQ(f.service->dns_restores, 0);
  // The test itself makes no transition here, so an unchanged Running shows that the watchdog made
  // none either.
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Running);
}

// The fake begins as Stopped and seen_running keeps its default of false, as for a service that is
// still on its way up.
TEST(TunWatchdog, AServiceNeverSeenRunningIsNotReported) {
  TunFixture f;
  (void)f.engine->transition(EngineEvent::start("tun"));
  const auto gen = f.engine->bump_engine_generation();
  {
    auto pm = f.engine->lock_process_manager();
    pm->mode = std::make_shared<const ProxyMode>(ProxyMode::TunProxy);
  }
  std::atomic<bool> ended{false};
  util::asio::co_spawn(f.rt.executor(), tun_service_watchdog(*f.engine, f.carrier, f.engine->snapshot().epoch, gen),
                       [&](std::exception_ptr) { ended = true; });
  // Three looks at a stopped service pass without a report.
  ASSERT_TRUE(eventually([&] { return f.service->queries >= 3; }));
  EXPECT_TRUE(f.status_changes().empty());
  // Moving the generation is what ends the watchdog here. The test must wait for that, because the
  // completion handler writes to the local variable ended.
  f.engine->bump_engine_generation();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

// NotInstalled is the one state answered as an error; Other is still a value.
TEST(TunEngine, ProbeAnswers) {
  EXPECT_EQ(probe_answer(egress::ServiceState::Stopped).value(), "available");
  EXPECT_EQ(probe_answer(egress::ServiceState::StartPending).value(), "start-pending");
  EXPECT_EQ(probe_answer(egress::ServiceState::Running).value(), "running");
  EXPECT_EQ(probe_answer(egress::ServiceState::StopPending).value(), "stop-pending");
  EXPECT_EQ(probe_answer(egress::ServiceState::Other).value(), "other");
  EXPECT_EQ(probe_answer(egress::ServiceState::NotInstalled).error(), "not installed");
}

}  // namespace
}  // namespace tavrix::core::engine::tun
