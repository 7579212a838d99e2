#include "core/engine/readiness.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"

namespace tavrix::core::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback port owned by the test: bound at once (connects are refused), listening on demand.
class TestPort {
 public:
  TestPort() : acceptor_(ctx_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
  }
  void listen() { acceptor_.listen(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
};

struct Fixture {
  explicit Fixture(std::uint16_t control_port, std::chrono::milliseconds deadline = 10s) {
    EngineSettings s;
    s.control_port = control_port;
    s.readiness_connect_timeout = 100ms;
    s.readiness_retry_interval = 10ms;
    s.readiness_deadline = deadline;
    engine = std::make_unique<EngineRuntime>(EngineDeps{rt.executor(), &events, nullptr, nullptr, nullptr}, s);
  }
  // Moves the state to starting and answers the start epoch.
  std::uint64_t start() {
    EXPECT_TRUE(engine->transition(EngineEvent::start("mixed")).ok());
    return engine->snapshot().epoch;
  }
  void run_probe(std::uint64_t epoch, LoopbackProbe probe = {}) {
    asio::co_spawn(rt.executor(), readiness_probe(*engine, carrier, epoch, std::move(probe)), asio::use_future).get();
  }
  // A SystemProxy start as the child-process branch leaves it (without a child): mode and path
  // recorded, the system proxy pointed at the engine.
  void record_system_proxy_start() {
    auto pm = engine->lock_process_manager();
    pm->mode = std::make_shared<const ProxyMode>(ProxyMode::SystemProxy);
    pm->config_path = std::make_shared<const std::string>("config.json");
    proxy_set = true;
  }
  bool recorded() { return engine->process_manager_snapshot().mode.has_value(); }
  test::LogCapture logs;
  util::Runtime rt{2, 1};
  test::RecordingEvents events;
  std::unique_ptr<EngineRuntime> engine;
  std::atomic<bool> proxy_set{false};
  EngineCarrier carrier = [this] {
    EngineCarrier c;
    c.unset_proxy = [this] {
      proxy_set = false;
      return util::Status{};
    };
    return c;
  }();
};

TEST(PortProbe, ListeningRefusedAndBoundPorts) {
  TestPort listening;
  listening.listen();
  TestPort refused;  // bound, not listening
  util::Runtime rt(1, 1);
  auto probe = [&](std::uint16_t port) {
    return asio::co_spawn(rt.executor(), probe_loopback(port, 500ms), asio::use_future).get();
  };
  EXPECT_TRUE(probe(listening.port()));
  EXPECT_FALSE(probe(refused.port()));
  EXPECT_TRUE(probe_loopback_blocking(listening.port(), 500ms));
  EXPECT_FALSE(probe_loopback_blocking(refused.port(), 500ms));
}

// A listener whose accept queue is full drops new handshakes: the connect neither opens nor fails,
// and the probe gives up after its timeout with false.
TEST(PortProbe, ConnectThatHangsCountsAsAbsent) {
  asio::io_context ctx;
  tcp::acceptor full(ctx);
  full.open(tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  const auto port = full.local_endpoint().port();
  util::Runtime rt(1, 1);
  bool gave_up = false;
  for (int i = 0; i < 16 && !gave_up; ++i) {
    gave_up = !asio::co_spawn(rt.executor(), probe_loopback(port, 100ms), asio::use_future).get();
  }
  EXPECT_TRUE(gave_up);
  EXPECT_FALSE(probe_loopback_blocking(port, 100ms));
}

TEST(Readiness, AnsweringPortMovesToRunning) {
  TestPort control;
  control.listen();
  Fixture f(control.port());
  auto epoch = f.start();
  f.run_probe(epoch);
  auto s = f.engine->snapshot();
  EXPECT_EQ(s.kind, EngineStateKind::Running);
  EXPECT_EQ(s.mode, "mixed");
  EXPECT_EQ(s.epoch, epoch + 1);
  EXPECT_EQ(f.logs.matching(kReadinessTarget, "[readiness] probe succeeded, transitioning to Running").size(), 1u);
}

TEST(Readiness, PortThatNeverAnswersFailsWithStartupTimeout) {
  TestPort control;  // refuses every connect
  Fixture f(control.port(), 300ms);
  auto epoch = f.start();
  f.run_probe(epoch);
  auto s = f.engine->snapshot();
  EXPECT_EQ(s.kind, EngineStateKind::Failed);
  EXPECT_EQ(s.reason, "startup timeout");
  auto warn = f.logs.matching(kReadinessTarget, "[readiness] startup timeout");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, spdlog::level::warn);
  EXPECT_EQ(warn[0].message, "[readiness] startup timeout after 300ms");
}

// A start that never answered leaves nothing behind: the failure road of the start runs (system
// proxy cleared, record forgotten) before the state moves to failed.
TEST(Readiness, StartupTimeoutUndoesTheStart) {
  TestPort control;
  Fixture f(control.port(), 100ms);
  auto epoch = f.start();
  f.record_system_proxy_start();
  f.run_probe(epoch);
  auto s = f.engine->snapshot();
  EXPECT_EQ(s.kind, EngineStateKind::Failed);
  EXPECT_EQ(s.reason, "startup timeout");
  EXPECT_FALSE(f.proxy_set.load());
  EXPECT_FALSE(f.recorded());
  EXPECT_EQ(f.logs.matching(kEngineWindowsTarget, "[win-stop] entry mode=SystemProxy").size(), 1u);
}

// A stop that takes the engine lock while the timed-out prober waits for it has dealt with the
// engine: the prober then neither stops anything again nor moves the state.
TEST(Readiness, StartupTimeoutAfterAStopTookTheLockChangesNothing) {
  TestPort control;
  Fixture f(control.port(), 100ms);
  auto epoch = f.start();
  f.record_system_proxy_start();
  auto held = f.engine->engine_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  auto prober = asio::co_spawn(f.rt.executor(), readiness_probe(*f.engine, f.carrier, epoch), asio::use_future);
  // The prober has timed out once its warning is written; it then waits for the lock.
  while (f.logs.matching(kReadinessTarget, "[readiness] startup timeout after").empty()) std::this_thread::yield();
  // What the stop does under the lock, reduced to the state move and a new record that must stay.
  ASSERT_TRUE(f.engine->transition(EngineEvent::mark_idle()).ok());
  const auto before = f.engine->snapshot();
  held->release();
  prober.get();
  EXPECT_EQ(f.engine->snapshot(), before);
  EXPECT_TRUE(f.proxy_set.load());
  EXPECT_TRUE(f.recorded());
  EXPECT_TRUE(f.logs.matching(kEngineWindowsTarget, "[win-stop]").empty());
}

// A refused connect is one failed try: the prober tries again after the pause and succeeds as
// soon as the engine listens, long before the deadline.
TEST(Readiness, RefusedConnectIsRetriedUntilThePortListens) {
  TestPort control;
  Fixture f(control.port(), 60s);
  auto epoch = f.start();
  std::atomic<int> tries{0};
  f.run_probe(epoch, [&](std::uint16_t port, std::chrono::milliseconds timeout) -> util::Task<bool> {
    bool ok = co_await probe_loopback(port, timeout);
    if (++tries == 3) control.listen();
    co_return ok;
  });
  EXPECT_EQ(tries.load(), 4);
  EXPECT_EQ(f.engine->snapshot().kind, EngineStateKind::Running);
}

TEST(Readiness, SupersededProberEndsQuietly) {
  TestPort control;
  control.listen();
  struct Case {
    const char* name;
    std::vector<EngineEvent> after_start;
  };
  const std::vector<Case> cases = {
      {"stopped during start-up", {EngineEvent::mark_idle()}},
      {"newer start", {EngineEvent::mark_idle(), EngineEvent::start("tun")}},
      {"failed meanwhile", {EngineEvent::fail("spawn failed: x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(control.port());
    auto epoch = f.start();
    for (const auto& ev : c.after_start) ASSERT_TRUE(f.engine->transition(ev).ok());
    const auto before = f.engine->snapshot();
    const auto sent = f.events.sent().size();
    f.run_probe(epoch);
    EXPECT_EQ(f.engine->snapshot(), before);
    EXPECT_EQ(f.events.sent().size(), sent);
    auto debug = f.logs.matching(kReadinessTarget, "[readiness] superseded");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, spdlog::level::debug);
    EXPECT_EQ(debug[0].message, fmt::format("[readiness] superseded (kind={}, epoch={}, captured={}), exiting",
                                            before.name(), before.epoch, epoch));
  }
}

TEST(Readiness, DurationTexts) {
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {20s, "20s"}, {300ms, "300ms"}, {1500ms, "1.5s"}, {2050ms, "2.05s"}, {0ms, "0ms"}};
  for (auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

}  // namespace
}  // namespace tavrix::core::engine
