/*
 * Checks the runtime's port and mode readers, its process record, its counters and its egress
 * wake-up without starting an engine. The parsing tests run tables of inputs, each case traced by
 * name or by its JSON text. The others drive a runtime built by the fixture and read the result
 * back through its public methods. Where the process record is touched, the guard is confined to a
 * block, because the runtime's own methods take the same mutex.
 */
#include "core/engine/runtime.hpp"

#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::engine {
namespace {

// Member order matters: the engine is declared last, so it is destroyed first, while the events,
// data and executor it refers to still exist. The port listeners and process control are null, so
// a test on this fixture must not call listeners() or processes(), which dereference them.
struct Fixture {
  explicit Fixture(EngineSettings settings = {})
      : rt(2, 1),
        data(std::make_shared<AppData>()),
        engine(EngineDeps{rt.executor(), &events, data, nullptr, nullptr}, std::move(settings)) {}
  test::LogCapture quiet;
  util::Runtime rt;
  test::RecordingEvents events;
  std::shared_ptr<AppData> data;
  EngineRuntime engine;
};

// Binary mode keeps the bytes as given, which the byte-order mark case depends on. The stream
// closes on return, so the text is on disk before the reader opens the file.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The expected port tells the two outcomes apart: 6789 means the default was used, and accepted
// configurations carry some other number. The limits are tried from both sides, with 0 and 1
// below, and 65535 and 65536 above.
TEST(ReadProxyPort, GoodAndBadConfigurations) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no config.json at all
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, 6789},
      {"not json", "{ inbounds: [", 6789},
      {"empty file", "", 6789},
      {"json array", R"([{"type":"mixed","tag":"mixed","listen_port":7000}])", 6789},
      {"no inbounds", R"({"outbounds":[]})", 6789},
      {"inbounds not an array", R"({"inbounds":{"type":"mixed"}})", 6789},
      {"empty inbounds", R"({"inbounds":[]})", 6789},
      {"plain mixed", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":7890}]})", 7890},
      {"no mixed inbound", R"({"inbounds":[{"type":"tun","tag":"tun-in"},{"type":"socks","tag":"mixed","listen_port":1080}]})", 6789},
      {"tag mismatch", R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen_port":7000}]})", 6789},
      {"first has port 0, second counts",
       R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":0},{"type":"mixed","tag":"mixed","listen_port":7890}]})", 7890},
      {"port 0", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":0}]})", 6789},
      {"port 70000", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":70000}]})", 6789},
      {"port 65535", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":65535}]})", 65535},
      {"port 65536", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":65536}]})", 6789},
      {"port 1", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":1}]})", 1},
      {"negative", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":-1}]})", 6789},
      {"fraction", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":8080.5}]})", 6789},
      {"text port", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":"8080"}]})", 6789},
      {"missing port", R"({"inbounds":[{"type":"mixed","tag":"mixed"}]})", 6789},
      {"inbound not an object", R"({"inbounds":[7,{"type":"mixed","tag":"mixed","listen_port":2000}]})", 2000},
      {"byte-order mark", "\xEF\xBB\xBF{\"inbounds\":[{\"type\":\"mixed\",\"tag\":\"mixed\",\"listen_port\":7000}]}", 6789},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's config.json from being read by the next.
    test::TempDir dir;
    if (c.file) write_file(dir.path() / "config.json", *c.file);
    EngineSettings s;
    s.config_dir = dir.path();
    Fixture f(s);
    EXPECT_EQ(f.engine.read_proxy_port(), c.port);
  }
}

TEST(ReadProxyMode, StringAndSingleKeyObjectForms) {
  using J = nlohmann::ordered_json;
  // Builds the expected text for a rejected name, so the table below states just the name.
  auto unknown = [](std::string_view name) {
    return fmt::format("unknown variant `{}`, expected one of `SystemProxy`, `ManualProxy`, `TunProxy`", name);
  };
  // The error text is compared only in cases without a mode; for accepted input it stays empty.
  struct Case {
    const char* json;
    std::optional<ProxyMode> mode;
    std::string error;
  };
  // The number cases cover the separate JSON kinds: 2 is unsigned, -3 is signed, and 2.0 must keep
  // its ".0" in the message. Wrong types are tried both as the whole argument and as the value
  // under a valid key, since the two messages end differently.
  const std::vector<Case> cases = {
      {R"("SystemProxy")", ProxyMode::SystemProxy, ""},
      {R"("ManualProxy")", ProxyMode::ManualProxy, ""},
      {R"("TunProxy")", ProxyMode::TunProxy, ""},
      {R"({"TunProxy":null})", ProxyMode::TunProxy, ""},
      {R"("tunproxy")", std::nullopt, unknown("tunproxy")},
      {R"("")", std::nullopt, unknown("")},
      {R"({"Tun":null})", std::nullopt, unknown("Tun")},
      {R"({"TunProxy":null,"SystemProxy":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"TunProxy":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"TunProxy":"x"})", std::nullopt, R"(invalid type: string "x", expected unit)"},
      {R"({"TunProxy":[]})", std::nullopt, "invalid type: sequence, expected unit"},
      {"2", std::nullopt, "invalid type: integer `2`, expected string or map"},
      {"-3", std::nullopt, "invalid type: integer `-3`, expected string or map"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected string or map"},
      {"2.0", std::nullopt, "invalid type: floating point `2.0`, expected string or map"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {R"(["TunProxy"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_proxy_mode(J::parse(c.json));
    if (c.mode) {
      // ASSERT ends the test before the result is dereferenced, and prints the error that came
      // instead of a mode.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.mode);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ReadProxyPort, UnresolvedConfigFolderGivesDefault) {
  Fixture f;  // no config folder
  // The folder is empty in default settings, so the default port comes back without a file being
  // opened.
  EXPECT_EQ(f.engine.read_proxy_port(), 6789);
}

TEST(ListenerPorts, ControlPortIsNeverProbedTwice) {
  Fixture f;
  // The proxy port comes first and the control port second, and the comparison checks that order
  // too.
  EXPECT_EQ(f.engine.listener_ports(6789), (std::vector<std::uint16_t>{6789, 9191}));
  EXPECT_EQ(f.engine.listener_ports(9191), (std::vector<std::uint16_t>{9191}));

  // With another control port, 9191 is an ordinary port and is paired like the rest, which shows
  // that the setting is compared and not the constant.
  EngineSettings s;
  s.control_port = 40123;
  Fixture g(s);
  EXPECT_EQ(g.engine.listener_ports(9191), (std::vector<std::uint16_t>{9191, 40123}));
  EXPECT_EQ(g.engine.listener_ports(40123), (std::vector<std::uint16_t>{40123}));
}

// Each case replays events from a new engine's initial state, then compares the answer with the
// flag beside them. Only the case that ends on mark_running expects true.
TEST(IsRunning, AnswersFromTheStateAndAlwaysStoresTheSecret) {
  const std::vector<std::pair<std::vector<EngineEvent>, bool>> cases = {
      {{}, false},
      {{EngineEvent::start("mixed")}, false},
      {{EngineEvent::start("mixed"), EngineEvent::mark_running()}, true},
      {{EngineEvent::start("tun"), EngineEvent::mark_running(), EngineEvent::stop()}, false},
      {{EngineEvent::start("mixed"), EngineEvent::fail("x")}, false},
  };
  for (const auto& [events, running] : cases) {
    Fixture f;
    // A rejected event ends the test here, so the answer is not judged in a state the case did not
    // mean to reach.
    for (const auto& ev : events) ASSERT_TRUE(f.engine.transition(ev).ok());
    SCOPED_TRACE(std::string(f.engine.snapshot().name()));
    // The state name makes the secret differ between states. Reading it back after a false answer
    // as well shows that storing does not depend on the engine running.
    EXPECT_EQ(f.engine.is_running_body("s3cret-" + std::string(f.engine.snapshot().name())), running);
    EXPECT_EQ(f.data->get_api_secret(), "s3cret-" + std::string(f.engine.snapshot().name()));
  }
}

// Stands in for a spawned child and reports its own destruction through the flag, which makes the
// closing of a handle visible. The flag must outlive the last reference, because the destructor
// writes to it.
struct FakeChild : EngineChild {
  FakeChild(std::uint32_t p, bool* closed) : p_(p), closed_(closed) {}
  ~FakeChild() override { *closed_ = true; }
  std::uint32_t pid() const override { return p_; }
  std::uint32_t p_;
  bool* closed_;
};

TEST(ProcessRecord, SnapshotClearAndModeWithPath) {
  Fixture f;
  auto empty = f.engine.process_manager_snapshot();
  EXPECT_EQ(empty.child_pid_text(), "None");
  EXPECT_EQ(empty.child_alive_text(), "None");
  EXPECT_EQ(empty.mode_text(), "None");
  EXPECT_FALSE(f.engine.process_manager_mode_and_path().has_value());

  bool closed = false;
  {
    // The guard ends with this block. The snapshot call below locks the same mutex, which is not
    // recursive, and would otherwise hang.
    auto pm = f.engine.lock_process_manager();
    pm->child = std::make_shared<FakeChild>(4242, &closed);
    pm->mode = std::make_shared<const ProxyMode>(ProxyMode::SystemProxy);
  }
  auto s = f.engine.process_manager_snapshot();
  EXPECT_EQ(s.child_pid_text(), "Some(4242)");
  EXPECT_EQ(s.child_alive_text(), "Some(true)");
  EXPECT_EQ(s.mode_text(), "Some(SystemProxy)");
  // A mode without a path is not enough for a restart.
  EXPECT_FALSE(f.engine.process_manager_mode_and_path().has_value());
  {
    auto pm = f.engine.lock_process_manager();
    pm->config_path = std::make_shared<const std::string>("/tmp/c.json");
    // Set here so that the last check can see clear_process_manager reset it.
    pm->is_stopping = true;
  }
  auto mp = f.engine.process_manager_mode_and_path();
  ASSERT_TRUE(mp.has_value());
  EXPECT_EQ(mp->first, ProxyMode::SystemProxy);
  EXPECT_EQ(mp->second, "/tmp/c.json");

  f.engine.clear_process_manager();
  EXPECT_TRUE(closed);  // the handle was dropped
  // Locked only after the clear has returned, since the clear takes the mutex itself.
  auto pm = f.engine.lock_process_manager();
  EXPECT_FALSE(pm->child);
  EXPECT_FALSE(pm->mode);
  EXPECT_FALSE(pm->config_path);
  EXPECT_FALSE(pm->is_stopping);
}

TEST(EngineCounters, ActionsCountFromZeroAndGenerationWakesEgressOnce) {
  Fixture f;
  EXPECT_EQ(f.engine.next_action(), 0u);
  EXPECT_EQ(f.engine.next_action(), 1u);
  EXPECT_EQ(f.engine.next_action(), 2u);

  // A new runtime has generation 0 and no stored wake-up, so the wake-up found below must come
  // from the two raises.
  EXPECT_EQ(f.engine.engine_generation(), 0u);
  EXPECT_FALSE(f.engine.egress().take_stored_wake());
  EXPECT_EQ(f.engine.bump_engine_generation(), 1u);
  EXPECT_EQ(f.engine.bump_engine_generation(), 2u);
  EXPECT_EQ(f.engine.engine_generation(), 2u);
  // Two wake-ups before the monitor looked count as one.
  EXPECT_TRUE(f.engine.egress().take_stored_wake());
  EXPECT_FALSE(f.engine.egress().take_stored_wake());
  // The wake-up leaves the force flag alone.
  EXPECT_FALSE(f.engine.egress().egress_force_recheck().load());
  EXPECT_FALSE(f.engine.egress().egress_activation_in_progress().load());
}

TEST(EgressSignals, WakeReachesAWaitingMonitor) {
  Fixture f;
  // Lets the test thread wait until the coroutine is running on the executor before it sends the
  // wake-up.
  std::promise<void> waiting;
  auto woke = util::asio::co_spawn(
      f.rt.executor(),
      [&]() -> util::Task<void> {
        // Signalled before the await, so the wake-up may arrive just before the wait begins or
        // during it. The test ends in both orders only if an early wake-up is kept.
        waiting.set_value();
        co_await f.engine.egress().wait_for_wake();
      },
      util::asio::use_future);
  waiting.get_future().wait();
  f.engine.egress().wake_egress_reprobe();
  woke.get();  // returns only once the wake-up arrived
  // The wait used up the wake-up, so none is left stored.
  EXPECT_FALSE(f.engine.egress().take_stored_wake());
}

}  // namespace
}  // namespace tavrix::core::engine
