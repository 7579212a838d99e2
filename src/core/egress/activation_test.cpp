/*
 * Drives activation against a real temporary directory, with fakes for the service and the engine
 * record. The fixture sets up one runtime file in effect and a recorded configuration; a test
 * changes the source file or the fakes, runs the activation to its end and then looks at four
 * traces: the returned status, the restarts, the record and the files left in the directory. The
 * last two tests call the endpoint lookup and the rollback helper directly, without the fixture.
 */
#include "core/egress/activation.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/egress/config_patch.hpp"
#include "support/fakes/fake_engine_seams.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::egress {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using State = ServiceState;

// Sorted because directory iteration has no fixed order; the tests compare the whole list, so a
// leftover or missing file fails them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One activation environment per test. The members are built in declaration order, so the runtime
// comes before the objects that take it or its executor, and the context comes after everything it
// refers to.
class ActivationTest : public ::testing::Test {
 protected:
  ActivationTest() {
    engine = engines.path() / "sing-box";
    // A script that exits with 0, so a check that runs this engine on a new runtime file succeeds.
    std::ofstream(engine) << "#!/bin/sh\nexit 0\n";
    ::chmod(engine.c_str(), 0755);
    write_source(source_config);
    std::ofstream(dir.path() / "runtime-old.json") << "{}";
    active.runtime_path = dir.path() / "runtime-old.json";
    active.source_path = (dir.path() / "config.json").string();
    active.policy = EgressPolicy::system_default();
    active.config = source_config;
    active.generation = 1;
    seams.config_cache_set(active);
    // The set just above is counted too; from here on the counter shows only what the activation
    // itself records.
    seams.cache_sets = 0;
    // Samples the flag at the moment of each restart, since it is cleared again by the time a test
    // can look.
    service.on_restart = [this] { flag_during_restart.push_back(signals.egress_activation_in_progress().load()); };
  }

  void write_source(const json& c) { std::ofstream(dir.path() / "config.json") << c.dump(); }

  // Blocks until the activation has ended, then checks the flag, so every test using this helper
  // also covers the clearing, whether the outcome is success, no change or rollback.
  util::Status activate(const EgressPolicy& p) {
    auto st = test::run_task(rt, activate_egress_policy(ctx, active, p, engine));
    EXPECT_FALSE(signals.egress_activation_in_progress().load()) << "the activation flag is cleared";
    return st;
  }

  util::Runtime rt{2, 2};
  test::TempDir dir, engines;
  fs::path engine;
  json source_config = json::parse(R"({"inbounds":[{"type":"tun","interface_name":"tv"}],
                                       "outbounds":[{"type":"direct","tag":"direct"}]})");
  ActiveTunConfig active;
  test::FakeEngineSeams seams{rt.executor()};
  test::FakeTunService service;
  EgressSignals signals{rt.executor()};
  RuntimeConfigContext files{rt};
  // Short limits keep the failing cases quick: 10 ms settle, 300 ms until readiness is given up,
  // 20 ms between polls and 100 ms for a connection attempt.
  ActivationContext ctx{files, seams, service, signals, ActivationTimings{10ms, 300ms, 20ms, 100ms}};
  std::vector<bool> flag_during_restart;
  const EgressPolicy bound = EgressPolicy::bound_source("eth0", *platform::parse_ipv6("2001:db8::7"));
};

TEST_F(ActivationTest, UnchangedConfigurationOnlyUpdatesThePolicy) {
  // Ipv4Fallback without a plain direct outbound patches nothing.
  json pinned = source_config;
  // This key makes the only direct outbound no longer plain, so the fallback patch finds nothing
  // to change.
  pinned["outbounds"][0]["bind_interface"] = "x";
  write_source(pinned);
  // The configuration in effect has to match the source file; otherwise the patched result would
  // differ from it and count as a change.
  active.config = pinned;
  ASSERT_TRUE(activate(EgressPolicy::ipv4_fallback()));
  auto rec = seams.config_cache_get();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->policy, EgressPolicy::ipv4_fallback());
  // The same runtime path with a new policy shows that the record was updated without a new file
  // taking effect.
  EXPECT_EQ(rec->runtime_path, active.runtime_path);
  EXPECT_TRUE(service.restarts.empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "runtime-old.json"}));
}

TEST_F(ActivationTest, ActivatesAndRecordsTheNewFile) {
  test::LogCapture logs;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The socket is already listening, so the system
  // completes a connection to it although the test never accepts one or runs the io_context.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  json with_mixed = source_config;
  with_mixed["inbounds"].push_back({{"type", "mixed"}, {"listen", "127.0.0.1"},
                                    {"listen_port", listener.local_endpoint().port()}});
  // Only the file gets the mixed inbound; the configuration in the active record stays without it.
  write_source(with_mixed);
  ASSERT_TRUE(activate(bound));
  auto rec = seams.config_cache_get();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->policy, bound);
  EXPECT_EQ(rec->generation, 1u);
  // The record holds the patched configuration, not the source as it was read.
  EXPECT_EQ(rec->config["outbounds"][0]["inet6_bind_address"], "2001:db8::7");
  ASSERT_EQ(service.restarts.size(), 1u);
  EXPECT_EQ(service.restarts[0], rec->runtime_path.filename().string());
  EXPECT_EQ(service.engines[0], engine.string());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", rec->runtime_path.filename().string()}))
      << "the old runtime file is removed";
  EXPECT_EQ(flag_during_restart, std::vector<bool>{true});
  EXPECT_EQ(logs.matching(kEgressLogTarget, "[egress] activated policy: ").size(), 1u);
}

// When the generation no longer matches the one the activation started from, the call still
// reports success, but it drops its new file and leaves the service and the record alone.
TEST_F(ActivationTest, AGenerationMoveDuringTheWriteRestartsNothing) {
  // The hook moves the generation from 1 to 2 before starting the real child, which places the
  // change after the new file is written and before any restart.
  files.spawn = [this](const platform::ChildSpec& spec, platform::ChildSink sink) {
    seams.generation = 2;  // an engine stop while the new file is checked
    return platform::spawn_child(spec, std::move(sink));
  };
  ASSERT_TRUE(activate(bound));
  EXPECT_TRUE(service.restarts.empty());
  EXPECT_EQ(seams.cache_sets, 0);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "runtime-old.json"}));
}

// Each case makes the new file fail and looks at the second restart, which must use the old file.
// Whatever the rollback's outcome, the new file is gone and the record is untouched.
TEST_F(ActivationTest, FailuresRollBack) {
  struct Case {
    const char* name;
    // Service state after a restart, by runtime file name. The new file's name is not known
    // beforehand, so "*" covers it and the old file is named explicitly.
    std::map<std::string, State> states;
    std::map<std::string, std::string> errors;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stuck in start-pending, previous comes back",
       {{"*", State::StartPending}, {"runtime-old.json", State::Running}},
       {},
       "activation failed: TUN service start timed out; previous configuration restored"},
      {"stopped during the wait",
       {{"*", State::Stopped}, {"runtime-old.json", State::Running}},
       {},
       "activation failed: TUN service stopped during reload; previous configuration restored"},
      {"both fail",
       {{"*", State::StartPending}},
       {{"runtime-old.json", "TUN service stop timed out"}},
       "activation failed: TUN service start timed out; rollback failed: TUN service stop timed out"},
  };
  for (const auto& c : cases) {
    // One fixture serves all cases, so the fakes' answers and traces are replaced each time. The
    // record counter is not reset, because it must stay 0 throughout.
    service.state_after = c.states;
    service.restart_error = c.errors;
    service.restarts.clear();
    flag_during_restart.clear();
    auto st = activate(bound);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    // Exactly two restarts: the new file once and the old file once, with no further attempt when
    // the rollback fails too.
    ASSERT_EQ(service.restarts.size(), 2u) << c.name;
    EXPECT_EQ(service.restarts[1], "runtime-old.json") << c.name;
    // The flag must still be set during the second restart, since the rollback also stops the
    // service on purpose.
    EXPECT_EQ(flag_during_restart, (std::vector<bool>{true, true})) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "runtime-old.json"})) << c.name;
    EXPECT_EQ(seams.cache_sets, 0) << c.name;
  }
}

// Cancels an activation while its restart is blocked in a pool thread. The flag must be cleared
// although the coroutine ends by an exception instead of returning a status.
TEST_F(ActivationTest, AnAbandonedActivationClearsTheFlagAndKeepsTheRecord) {
  std::promise<void> restarting, release;
  auto released = release.get_future().share();
  service.on_restart = [&] {
    // A promise can be set only once, so this hook allows for a single restart; a second one would
    // throw here.
    restarting.set_value();
    released.wait();
  };
  boost::asio::cancellation_signal cancel;
  std::promise<bool> ended;
  boost::asio::co_spawn(rt.executor(), activate_egress_policy(ctx, active, bound, engine),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, util::Status) {
                          // A non-null exception means the coroutine was cancelled rather than
                          // finished with a status.
                          ended.set_value(e != nullptr);
                        }));
  // Waits until the restart is really under way, so the flag check and the cancellation both fall
  // inside it.
  restarting.get_future().wait();
  EXPECT_TRUE(signals.egress_activation_in_progress().load());
  // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by default.
  boost::asio::post(rt.executor(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // Gives the posted cancellation time to run before the restart is let go.
  std::this_thread::sleep_for(20ms);
  release.set_value();  // a restart already running on the blocking pool runs to its end
  EXPECT_TRUE(ended.get_future().get()) << "the activation was abandoned";
  EXPECT_FALSE(signals.egress_activation_in_progress().load());
  EXPECT_EQ(seams.config_cache_get()->runtime_path, active.runtime_path);
  EXPECT_EQ(seams.cache_sets, 0);
}

// The wildcard addresses of both families turn into IPv4 loopback, while a specific address is
// kept. A first mixed inbound with port 70000 gives nothing even though the second has a usable
// port: the search does not move on.
TEST(EgressReadinessEndpoint, FirstMixedInboundOnly) {
  struct Case {
    const char* inbounds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"([{"type":"mixed","listen_port":2080}])", "127.0.0.1:2080"},
      {R"([{"type":"mixed","listen":"::","listen_port":2080}])", "127.0.0.1:2080"},
      {R"([{"type":"mixed","listen":"0.0.0.0","listen_port":2080}])", "127.0.0.1:2080"},
      {R"([{"type":"mixed","listen":"::1","listen_port":2080}])", "[::1]:2080"},
      {R"([{"type":"mixed","listen":"198.51.100.4","listen_port":2080}])", "198.51.100.4:2080"},
      {R"([{"type":"mixed","listen_port":70000},{"type":"mixed","listen_port":2080}])", "none"},
      {R"([{"type":"mixed","listen_port":-1}])", "none"},
      {R"([{"type":"mixed","listen_port":1.5}])", "none"},
      {R"([{"type":"mixed","listen_port":"2080"}])", "none"},
      {R"([{"type":"Mixed","listen_port":2080}])", "none"},
      {R"({"type":"mixed"})", "none"},
  };
  for (const auto& c : cases) {
    auto e = readiness_endpoint(json{{"inbounds", json::parse(c.inbounds)}});
    std::string got = "none";
    if (e) {
      // IPv6 text gets brackets so that the port can be told from the address.
      got = e->address().is_v6() ? "[" + e->address().to_string() + "]" : e->address().to_string();
      got += ":" + std::to_string(e->port());
    }
    EXPECT_EQ(got, c.want) << c.inbounds;
  }
}

// Checks both the order of the calls and which argument is which: the new value is tried first and
// the previous one only after a failure.
TEST(ApplyWithRollback, PassesTheValuesInOrder) {
  util::Runtime rt(1, 1);
  std::vector<std::string> applied;
  auto ok_then_fail = [&](fs::path p) -> util::Task<util::Status> {
    applied.push_back(p.string());
    // Fails for exactly "next" and succeeds for any other path, so the argument alone decides the
    // outcome.
    co_return p == "next" ? util::Status(util::error("e1")) : util::Status{};
  };
  auto st = test::run_task(rt, apply_with_rollback("prev", "next", ok_then_fail));
  EXPECT_EQ(st.error(), "activation failed: e1; previous configuration restored");
  EXPECT_EQ(applied, (std::vector<std::string>{"next", "prev"}));
  applied.clear();
  // Here "prev" is the new value and succeeds, so "next2", the fallback, is never applied.
  EXPECT_TRUE(test::run_task(rt, apply_with_rollback("next2", "prev", ok_then_fail)));
  EXPECT_EQ(applied, std::vector<std::string>{"prev"});
}

}  // namespace
}  // namespace tavrix::core::egress
