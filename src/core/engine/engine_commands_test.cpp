/*
 * Runs the engine's command bodies against a real EngineRuntime whose port listeners, process
 * control and events are fakes, so states are reached by calling transition directly instead of
 * launching a process. Synchronous bodies are checked on the spot, while coroutine bodies go
 * through run, which spawns them on the runtime and blocks for the answer. The last test goes the
 * longer way: it wires an EngineControl into an App and lets it examine a port that a real child
 * process is holding.
 */
#include "core/engine/engine_commands.hpp"

#include <fstream>
#include <functional>
#include <future>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/fakes/fake_port_listeners.hpp"
#include "support/fakes/fake_process_control.hpp"
#include "support/fakes/listening_child.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::engine {
namespace {

// Runs a command body on the runtime and waits for its answer.
JsonResult run(util::Runtime& rt, util::Task<JsonResult> task) {
  std::promise<JsonResult> answer;
  util::asio::co_spawn(
      rt.executor(),
      [&]() -> util::Task<void> { answer.set_value(co_await std::move(task)); },
      util::asio::detached);
  // Blocking here keeps answer and task alive while the coroutine uses them by reference, so the
  // calling thread must not be one the runtime needs to run the task.
  return answer.get_future().get();
}

// The engine receives the executor and plain pointers to the fakes, and members are destroyed in
// reverse order, so engine and bodies must stay declared after everything they refer to.
struct Fixture {
  test::LogCapture logs;
  util::Runtime rt{2, 1};
  test::RecordingEvents events;
  std::shared_ptr<AppData> data = std::make_shared<AppData>();
  test::FakePortListeners listeners;
  test::FakeProcessControl processes;
  EngineRuntime engine{EngineDeps{rt.executor(), &events, data, &listeners, &processes}};
  EngineCarrier carrier;
  EngineCommandBodies bodies{engine, carrier};
};

TEST(EngineCommandBodies, EngineStateAndClearingAFailure) {
  Fixture f;
  EXPECT_EQ(f.bodies.get_engine_state()->dump(), R"({"kind":"idle","epoch":0})");

  // Not failed: nothing changes, nothing is sent or logged.
  for (auto ev : {EngineEvent::start("mixed"), EngineEvent::mark_running()}) {
    ASSERT_TRUE(f.engine.transition(ev).ok());
    const auto before = f.engine.snapshot();
    // Counted after the transition, so that only what clear_engine_error adds would show.
    const auto sent = f.events.sent().size();
    const auto logged = f.logs.records().size();
    auto r = f.bodies.clear_engine_error();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(f.engine.snapshot(), before);
    EXPECT_EQ(f.events.sent().size(), sent);
    EXPECT_EQ(f.logs.records().size(), logged);
  }

  ASSERT_TRUE(f.engine.transition(EngineEvent::fail("sing-box exited unexpectedly (code=1)")).ok());
  auto failed = *f.bodies.get_engine_state();
  EXPECT_EQ(failed["kind"], "failed");
  EXPECT_EQ(failed["reason"], "sing-box exited unexpectedly (code=1)");
  auto r = f.bodies.clear_engine_error();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  // Start, mark_running and fail bring the epoch from 0 to 3, and the clearing is itself a move,
  // hence 4.
  EXPECT_EQ(f.bodies.get_engine_state()->dump(), R"({"kind":"idle","epoch":4})");
  EXPECT_EQ(f.events.payloads("engine-state").back().dump(), R"({"kind":"idle","epoch":4})");
}

TEST(EngineCommandBodies, IsRunningKeepsTheSecret) {
  Fixture f;
  // The secret is stored even though the engine is idle and the answer is false.
  auto r = f.bodies.is_running("abc");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json(false));
  EXPECT_EQ(f.data->get_api_secret(), "abc");
  ASSERT_TRUE(f.engine.transition(EngineEvent::start("tun")).ok());
  ASSERT_TRUE(f.engine.transition(EngineEvent::mark_running()).ok());
  EXPECT_EQ(*f.bodies.is_running("def"), Json(true));
  EXPECT_EQ(f.data->get_api_secret(), "def");
}

TEST(EngineCommandBodies, CommandsOfLaterWorkSayTheyAreNotBuilt) {
  Fixture f;
  auto& b = f.bodies;
  const std::vector<std::pair<std::string, std::function<util::Task<JsonResult>()>>> cases = {
      {"engine_ensure_installed", [&] { return b.engine_ensure_installed(); }},
      {"engine_probe", [&] { return b.engine_probe(); }},
  };
  for (const auto& [name, call] : cases) {
    auto r = run(f.rt, call());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "command not built yet: " + name);
  }
  EXPECT_TRUE(f.events.sent().empty());
}

TEST(EngineControl, WiredFromTheAppReadsItsConfigurationAndKeepsTheSecretInItsAppData) {
  test::LogCapture logs;
  test::ListeningChild child;
  ASSERT_TRUE(child.ready());
  test::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before the App looks for it.
  std::ofstream(dir.path() / "config.json")
      << R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":)" << child.port() << "}]}";

  ProductConfig product;
  util::Runtime rt(2, 1);
  test::RecordingEvents events;
  AppPaths paths;
  paths.config_dir = dir.path();
  App app(product, rt, events, paths, nullptr);
  EngineControl control(app);
  app.wire(&control.commands(), nullptr);

  auto check = app.engine()->prestart_check(std::nullopt);
  ASSERT_TRUE(check.ok());
  // The original members first, then who the holder is (a fork of this test: its program).
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The kernel cuts this name to 15 characters, so it is read back here instead of being derived
  // from the program's path.
  std::ifstream comm(fmt::format("/proc/{}/comm", child.pid()));
  std::string name;
  ASSERT_TRUE(std::getline(comm, name));
  EXPECT_EQ(check->dump(),
            fmt::format(R"({{"port_occupied":true,"orphan_pids":[{0}],"orphan_processes":[{{"pid":{0},"name":"{1}","path":"{2}"}}]}})",
                        child.pid(), name, exe));

  EXPECT_EQ(*app.engine()->is_running("s"), Json(false));
  ASSERT_TRUE(app.app_data());
  EXPECT_EQ(app.app_data()->get_api_secret(), "s");
}

}  // namespace
}  // namespace tavrix::core::engine
