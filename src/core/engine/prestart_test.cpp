/*
 * Exercises the port check, the listener cleanup and their texts at two levels. The tests with
 * fakes replace the lookup and the kills but keep a real loopback listener, because the probe
 * really connects; a fake kill frees a port only where a case hooks it to close that listener. The
 * KillOrphansOnThisSystem tests use the platform's own lookup and process control against a child
 * process. Shortened timings keep the cases in which a port stays taken brief.
 */
#include "core/engine/prestart.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/port_listeners.hpp"
#include "platform/process_control.hpp"
#include "support/fakes/fake_port_listeners.hpp"
#include "support/fakes/fake_process_control.hpp"
#include "support/fakes/listening_child.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::engine {
namespace {

using namespace std::chrono_literals;
using Pids = std::vector<std::uint32_t>;

// The release deadline sets how long a case waits for a port that stays taken, and the 20 ms poll
// leaves room for several probes within it.
EngineSettings quick_settings(std::filesystem::path config_dir = {}) {
  EngineSettings s;
  s.config_dir = std::move(config_dir);
  s.port_probe_timeout = 500ms;
  s.cleanup_release_deadline = 300ms;
  s.cleanup_release_poll = 20ms;
  s.control_port = 0;  // only the port under test; the control port has a test of its own
  return s;
}

// The engine runtime over the given platform pieces.
struct Engine {
  // `rt` and `events` are declared before `runtime` and therefore exist when it is built from
  // them. The listeners and the process control are passed by address and must outlive this
  // object. AppData is null: the functions under test ask the runtime only for its settings,
  // listeners, process control and proxy port.
  Engine(platform::PortListeners& l, platform::ProcessControl& p, EngineSettings s = quick_settings())
      : runtime(EngineDeps{rt.executor(), &events, nullptr, &l, &p}, std::move(s)) {}
  util::Runtime rt{1, 1};
  test::RecordingEvents events;
  EngineRuntime runtime;
};

TEST(PrestartResults, JsonMembersInOrder) {
  // Who the holders are comes after the original members; what is not known is null.
  PrestartCheckResult busy{true, {12, 34}, {{12, {"sing-box", "/opt/tavrix/sing-box"}}, {34, {}}}};
  // Pid 34 has a default identity, that is two empty texts, and these are what turns into null.
  EXPECT_EQ(busy.to_json().dump(),
            R"({"port_occupied":true,"orphan_pids":[12,34],"orphan_processes":[)"
            R"({"pid":12,"name":"sing-box","path":"/opt/tavrix/sing-box"},{"pid":34,"name":null,"path":null}]})");
  // Without holders both lists are written as [] and not as null, which is what a json value that
  // was never made an array would give.
  EXPECT_EQ((PrestartCheckResult{false, {}, {}}).to_json().dump(),
            R"({"port_occupied":false,"orphan_pids":[],"orphan_processes":[]})");
  EXPECT_EQ((KillOrphansResult{true, {7}, true, "killed [7], port released"}).to_json().dump(),
            R"({"success":true,"killed_pids":[7],"port_released":true,"message":"killed [7], port released"})");
}

TEST(PortCleanupError, Texts) {
  PortCleanupError none{PortCleanupError::Kind::NoKillablePid, 6789, {}, {}, {}};
  EXPECT_EQ(none.text(), "port 6789 is occupied but no killable listener PID was found");
  // Three listeners were found, 11 was ended, 10 and 12 were not. The quotation marks inside the
  // last error have to come out escaped, so that the list stays readable as separate texts.
  PortCleanupError still{PortCleanupError::Kind::StillOccupied, 6789, {10, 11, 12}, {11},
                         {"pid 10: Access is denied.", "pid 12: say \"no\""}};
  EXPECT_EQ(still.text(),
            "port 6789 is still occupied after cleanup; pids=[10, 11, 12], killed=[11], "
            R"(errors=["pid 10: Access is denied.", "pid 12: say \"no\""])");
  EXPECT_EQ(port_occupied_message(6789),
            "PORT_OCCUPIED_CANNOT_START:6789: port is occupied and Tavrix could not stop the process");
}

// kill_orphans over fake listener lookups and kills, with a real loopback listener of the test
// standing in for the port's owner.
TEST(KillOrphans, DecisionsOverFakes) {
  struct Case {
    const char* name;
    bool listening;
    // What the lookup would answer for the port, whether or not anything listens. The free-port
    // row has 77 here and still expects no lookup.
    Pids found;
    // Arranges the fakes; `owner` is the test's listener, closed when its owner "ends".
    std::function<void(test::FakePortListeners&, test::FakeProcessControl&, test::OwnListener&)> arrange;
    bool success;
    Pids killed;
    // The ids passed to kill, in order, failed ones included, while `killed` holds only those that
    // ended. With 77 denied and 78 ended, this is {77, 78} and `killed` is {78}.
    Pids kill_calls;
    std::string message;  // "{port}" stands for the port
    // Two when kill_pids found the port still taken: one lookup by the check, one by the cleanup.
    // One when the check finds no id, or when the port closes before the cleanup probes it.
    int lookups;
    bool cleanup_ran;  // kill_pids ran: the closing line is written
  };
  // Makes the fake kill of `pid` close the test's listener, as the end of a real owner would.
  // Without this hook a kill is recorded but the port stays open.
  auto ends_listener = [](std::uint32_t pid) {
    return [pid](test::FakePortListeners&, test::FakeProcessControl& pc, test::OwnListener& owner) {
      pc.on_kill(pid, [&owner] { owner.close(); });
    };
  };
  const std::string occupied = "PORT_OCCUPIED_CANNOT_START:{port}: port is occupied and Tavrix could not stop the process";
  // Where nothing closes the listener after a refused or failed kill, the cleanup uses up its
  // whole release wait before it fails. In the row with 1000, 4 and 0 each id is refused: 1000 is
  // the fake's own process id, so kill_calls stays empty.
  const std::vector<Case> cases = {
      {"free port: no lookup, nothing killed", false, {77}, {}, true, {}, {}, "no orphans found", 0, false},
      {"occupied, no listener found", true, {}, {}, false, {}, {}, occupied, 1, false},
      {"listener ended", true, {77}, ends_listener(77), true, {77}, {77}, "killed [77], port released", 2, true},
      {"this process and the system ids are never killed", true, {1000, 4, 0}, {}, false, {}, {}, occupied, 2, true},
      {"one denied, one killed, port still held", true, {77, 78},
       [](test::FakePortListeners&, test::FakeProcessControl& pc, test::OwnListener&) { pc.fail(77, "Access is denied."); },
       false, {78}, {77, 78}, occupied, 2, true},
      {"denied first, the second owner's end frees the port", true, {77, 78},
       [](test::FakePortListeners&, test::FakeProcessControl& pc, test::OwnListener& owner) {
         // 77 cannot be ended, but the end of 78 closes the port, and a closed port counts as
         // success despite the error collected for 77.
         pc.fail(77, "Access is denied.");
         pc.on_kill(78, [&owner] { owner.close(); });
       },
       true, {78}, {77, 78}, "killed [78], port released", 2, true},
      {"port closes between check and cleanup", true, {77},
       [](test::FakePortListeners& fl, test::FakeProcessControl&, test::OwnListener& owner) {
         // The hook fires inside the check's lookup, after its probe found the port taken. The
         // cleanup then probes a closed port and returns at once, which explains the single lookup
         // and the empty list of killed ids.
         fl.on_lookup([&owner](std::uint16_t) { owner.close(); });
       },
       true, {}, {}, "killed [], port released", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::OwnListener owner;
    ASSERT_NE(owner.port(), 0);
    const auto port = owner.port();
    // Opened and then closed, the listener leaves a port number on which nothing answers.
    if (!c.listening) owner.close();
    test::FakePortListeners listeners;
    test::FakeProcessControl processes(1000);
    listeners.set(port, c.found);
    if (c.arrange) c.arrange(listeners, processes, owner);
    Engine e(listeners, processes);

    auto r = kill_orphans(e.runtime, port);
    std::string message = c.message;
    if (auto at = message.find("{port}"); at != std::string::npos) message.replace(at, 6, std::to_string(port));
    EXPECT_EQ(r.success, c.success);
    // kill_orphans sets both flags to the same value on each of its paths, so one expected value
    // serves for both.
    EXPECT_EQ(r.port_released, c.success);
    EXPECT_EQ(r.killed_pids, c.killed);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(processes.kill_calls(), c.kill_calls);
    EXPECT_EQ(listeners.lookups(), c.lookups);
    // The check's own line is always written.
    EXPECT_EQ(logs.matching(kPrestartTarget, "[prestart] check: ").size(), 1u);
    // The closing line is written whenever a cleanup ran.
    EXPECT_EQ(logs.matching(kPrestartTarget, "[prestart] kill_orphans: ").size(), c.cleanup_ran ? 1u : 0u);
    // This warning reports an error from kill_pids. When the port is occupied but no id is found,
    // kill_orphans fails before any cleanup and writes neither this line nor the closing one.
    EXPECT_EQ(logs.matching(kPrestartTarget, "[prestart] kill_orphans failed: ").size(),
              c.cleanup_ran && !c.success ? 1u : 0u);
  }
}

// Calls kill_pids directly, because kill_orphans puts the error list only in the log. 1000 and 4
// are refused without a kill call and 77 is tried and denied, so the errors follow the order of
// the lookup.
TEST(KillPids, RefusalsAndFailuresAreReportedWithTheListeners) {
  test::LogCapture logs;
  test::OwnListener owner;
  test::FakePortListeners listeners;
  test::FakeProcessControl processes(1000);
  listeners.set(owner.port(), {1000, 4, 77});
  processes.fail(77, "Access is denied.");
  Engine e(listeners, processes);

  auto r = kill_pids(e.runtime, owner.port());
  ASSERT_TRUE(std::holds_alternative<PortCleanupError>(r));
  auto err = std::get<PortCleanupError>(r);
  EXPECT_EQ(err.kind, PortCleanupError::Kind::StillOccupied);
  EXPECT_EQ(err.found, (Pids{1000, 4, 77}));
  EXPECT_TRUE(err.killed.empty());
  EXPECT_EQ(err.errors, (std::vector<std::string>{"pid 1000: refusing to kill this process itself",
                                                  "pid 4: refusing to kill a system process",
                                                  "pid 77: Access is denied."}));
  EXPECT_EQ(processes.kill_calls(), (Pids{77}));

  // Free port: nothing is looked up.
  owner.close();
  // The fake would still name three ids for this port, yet the answer is an empty list of ended
  // processes: the failed probe settles it.
  auto free = kill_pids(e.runtime, owner.port());
  ASSERT_TRUE(std::holds_alternative<Pids>(free));
  EXPECT_TRUE(std::get<Pids>(free).empty());
}

// The clean-up at an engine start ends only processes that run the engine's program; any other
// holder is left running and answered at once (no wait for a port that will not close).
TEST(KillPids, OnlyTheEnginesProgramIsEndedWhenTheCleanupIsLimitedToIt) {
  const std::filesystem::path engine = "/opt/tavrix/sing-box";
  const platform::ProcessIdentity ours{"sing-box", "/opt/tavrix/sing-box"};
  // Differs from `engine` as text but normalises to the same path, so it matches although no such
  // file needs to exist.
  const platform::ProcessIdentity replaced{"sing-box", "/opt/tavrix/./sing-box"};
  const platform::ProcessIdentity other{"python3", "/usr/bin/python3.11"};
  struct Case {
    const char* name;
    std::map<std::uint32_t, platform::ProcessIdentity> holders;  // absent: unknown
    // No value and an empty path are opposites here: without a value any listener may be ended,
    // with an empty path none may.
    std::optional<std::filesystem::path> only;
    bool freed;  // the port closes once every engine was ended
    Pids kill_calls;
    // Absent when kill_pids is expected to answer with the ended ids.
    std::optional<PortCleanupError::Kind> error;
    std::vector<std::string> errors;
  };
  // A holder without an identity has an empty path, which runs_program never matches, so it is
  // treated like another program. Without a limit the identity is not asked for at all, and
  // python3 is ended like any other listener.
  const std::vector<Case> cases = {
      {"an engine of ours", {{77, ours}}, engine, true, {77}, std::nullopt, {}},
      {"the same program by another spelling", {{77, replaced}}, engine, true, {77}, std::nullopt, {}},
      {"another program", {{77, other}}, engine, false, {}, PortCleanupError::Kind::NotTheEngine,
       {"pid 77: python3 (/usr/bin/python3.11) is not the engine, left running"}},
      {"a process that cannot be identified", {}, engine, false, {}, PortCleanupError::Kind::NotTheEngine,
       {"pid 77: unknown (executable unknown) is not the engine, left running"}},
      {"engine unknown: nothing is ours", {{77, ours}}, std::filesystem::path{}, false, {},
       PortCleanupError::Kind::NotTheEngine, {"pid 77: sing-box (/opt/tavrix/sing-box) is not the engine, left running"}},
      {"agreed by the user: any program", {{77, other}}, std::nullopt, true, {77}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::OwnListener owner;
    test::FakePortListeners listeners;
    test::FakeProcessControl processes(1000);
    listeners.set(owner.port(), {77});
    for (const auto& [pid, id] : c.holders) processes.set_identity(pid, id);
    // In the other rows the listener stays open, so the probe after the kill loop still connects
    // and NotTheEngine is the answer.
    if (c.freed) processes.on_kill(77, [&owner] { owner.close(); });
    Engine e(listeners, processes);

    // A run that went into the release wait with the port still taken would need at least the 300
    // ms deadline. A shorter time therefore shows that the answer came from the early return.
    const auto started = std::chrono::steady_clock::now();
    auto r = kill_pids(e.runtime, owner.port(), c.only);
    EXPECT_EQ(processes.kill_calls(), c.kill_calls);
    if (!c.error) {
      ASSERT_TRUE(std::holds_alternative<Pids>(r));
      // Each kill works in the rows that succeed, so the ended ids equal the kill calls.
      EXPECT_EQ(std::get<Pids>(r), c.kill_calls);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PortCleanupError>(r));
    const auto& err = std::get<PortCleanupError>(r);
    EXPECT_EQ(err.kind, *c.error);
    EXPECT_EQ(err.errors, c.errors);
    EXPECT_EQ(err.text(), fmt::format("port {} is held by a process that is not the engine; pids=[77], killed=[], "
                                      "errors=[\"{}\"]",
                                      owner.port(), c.errors[0]));
    // Answered without the release wait of the clean-up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, quick_settings().cleanup_release_deadline);
  }
}

// An engine of ours and another program on one port: the engine is still ended, the other is left.
TEST(KillPids, EngineEndedBesideAnotherProgramThatKeepsThePort) {
  test::LogCapture logs;
  test::OwnListener owner;
  test::FakePortListeners listeners;
  test::FakeProcessControl processes(1000);
  listeners.set(owner.port(), {77, 78});
  processes.set_identity(77, {"sing-box", "/opt/tavrix/sing-box"});
  processes.set_identity(78, {"nginx", "/usr/sbin/nginx"});
  Engine e(listeners, processes);
  // 77 matches the program and is ended, 78 does not and is left. No hook closes the listener, so
  // the port is still taken after the loop, and the error carries both ids as found and 77 alone
  // as killed.
  auto r = kill_pids(e.runtime, owner.port(), std::filesystem::path("/opt/tavrix/sing-box"));
  ASSERT_TRUE(std::holds_alternative<PortCleanupError>(r));
  const auto& err = std::get<PortCleanupError>(r);
  EXPECT_EQ(err.kind, PortCleanupError::Kind::NotTheEngine);
  EXPECT_EQ(err.found, (Pids{77, 78}));
  EXPECT_EQ(err.killed, (Pids{77}));
  EXPECT_EQ(processes.kill_calls(), (Pids{77}));
}

TEST(RunsProgram, PathsThatNameTheProgram) {
  test::TempDir dir;
  const auto program = dir.path() / "sing-box";
  // A real file is needed for the link row, where the file system has to say that two names lead
  // to one file. The temporary stream closes at the end of the statement.
  std::ofstream(program) << "program";
  // Under this name the spelled paths differ even after normalising, so the match has to come from
  // std::filesystem::equivalent.
  std::filesystem::create_symlink(program, dir.path() / "link");
  std::filesystem::create_directories(dir.path() / "sub");
  struct Case {
    std::string executable;
    bool runs;
  };
  // The `sub/..` row is settled by spelling alone, since normalising removes the detour.
  // `sing-box-old` was never created and gives false, which shows that a longer name with the same
  // beginning is no match.
  const std::vector<Case> cases = {
      {program.string(), true},
      {(dir.path() / "sub" / ".." / "sing-box").string(), true},
      {(dir.path() / "link").string(), true},
      {(dir.path() / "sing-box-old").string(), false},
      {"/usr/bin/python3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_program(c.executable, program), c.runs) << c.executable;
  // An empty program path matches nothing, not even a file that exists.
  EXPECT_FALSE(runs_program(program.string(), {}));
}

TEST(PrestartCheck, ReportsListenersOnlyForAnOccupiedPort) {
  test::LogCapture logs;
  test::OwnListener owner;
  test::FakePortListeners listeners;
  test::FakeProcessControl processes;
  listeners.set(owner.port(), {41, 42});
  Engine e(listeners, processes);

  // Only 41 gets an identity. 42 has to be listed all the same, with empty texts in the result and
  // "unknown" in the log line.
  processes.set_identity(41, {"sing-box", "/opt/tavrix/sing-box"});
  auto busy = prestart_check(e.runtime, owner.port());
  EXPECT_TRUE(busy.port_occupied);
  EXPECT_EQ(busy.orphan_pids, (Pids{41, 42}));
  ASSERT_EQ(busy.orphan_processes.size(), 2u);
  EXPECT_EQ(busy.orphan_processes[0].pid, 41u);
  EXPECT_EQ(busy.orphan_processes[0].identity.path, "/opt/tavrix/sing-box");
  EXPECT_EQ(busy.orphan_processes[1].pid, 42u);
  EXPECT_TRUE(busy.orphan_processes[1].identity.name.empty());
  auto holders = logs.matching(kPrestartTarget, "[prestart] holder ");
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].message, "[prestart] holder pid=41 name=sing-box path=/opt/tavrix/sing-box");
  EXPECT_EQ(holders[1].message, "[prestart] holder pid=42 name=unknown path=unknown");
  auto line = logs.matching(kPrestartTarget, "[prestart] check: ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, spdlog::level::info);
  EXPECT_EQ(line[0].message,
            fmt::format("[prestart] check: port={} port_occupied=true orphan_pids=[41, 42]", owner.port()));

  owner.close();
  // Each check builds its result anew, so none of the ids found while the port was busy may show
  // up here.
  auto free = prestart_check(e.runtime, owner.port());
  EXPECT_FALSE(free.port_occupied);
  EXPECT_TRUE(free.orphan_pids.empty());
  EXPECT_EQ(listeners.lookups(), 1);  // no lookup for the free port
}

// The engine needs its control port as much as the proxy port: a holder of the control port is
// found, named and ended the same way, and one holding both is listed once.
TEST(PrestartCheck, CoversTheControlPort) {
  struct Case {
    const char* name;
    bool proxy_taken;
    // What the lookup gives for each port. A program that holds both is named in both lists.
    Pids proxy_holders, control_holders;
    // The ids expected from the check and from the cleanup: holders of the proxy port first, each
    // id once.
    Pids listed;
  };
  const std::vector<Case> cases = {
      {"only the control port is taken", false, {}, {51}, {51}},
      {"both, by different programs", true, {41}, {51}, {41, 51}},
      {"both, by one program", true, {41}, {41}, {41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::OwnListener proxy, control;
    if (!c.proxy_taken) proxy.close();
    test::FakePortListeners listeners;
    test::FakeProcessControl processes(1000);
    listeners.set(proxy.port(), c.proxy_holders);
    listeners.set(control.port(), c.control_holders);
    // 41 is given no identity, so the name and path are compared further down only where 51 is
    // listed.
    processes.set_identity(51, {"other-app", "/usr/bin/other-app"});
    // Ending a holder closes every port it holds.
    for (auto pid : c.listed) {
      // In the row where 41 holds both ports, its one kill closes both listeners. The cleanup then
      // finds the control port free and adds nothing, so killed_pids is {41} and not {41, 41}.
      const bool holds_proxy = std::find(c.proxy_holders.begin(), c.proxy_holders.end(), pid) != c.proxy_holders.end();
      const bool holds_control = std::find(c.control_holders.begin(), c.control_holders.end(), pid) != c.control_holders.end();
      // The two flags are copied because they end with this loop step, while the hook runs later,
      // inside kill_orphans. The listeners are used by reference and live until the end of the
      // case.
      processes.on_kill(pid, [&, holds_proxy, holds_control] {
        if (holds_proxy) proxy.close();
        if (holds_control) control.close();
      });
    }
    auto settings = quick_settings();
    // quick_settings switches the control port off with 0. It has to be set before the Engine is
    // built, which takes the settings over by value.
    settings.control_port = control.port();
    Engine e(listeners, processes, settings);

    auto check = prestart_check(e.runtime, proxy.port());
    EXPECT_TRUE(check.port_occupied);
    EXPECT_EQ(check.orphan_pids, c.listed);
    ASSERT_EQ(check.orphan_processes.size(), c.listed.size());
    // The lists are in proxy-then-control order, so 51 can only be the last entry.
    if (c.listed.back() == 51u) {
      EXPECT_EQ(check.orphan_processes.back().identity.name, "other-app");
      EXPECT_EQ(check.orphan_processes.back().identity.path, "/usr/bin/other-app");
    }
    EXPECT_EQ(logs.matching(kPrestartTarget, "[prestart] check: ").size(), 2u) << "one line per port";

    // kill_orphans runs a check of its own and writes the check lines again, so the count of two
    // above has to be taken before this call.
    auto r = kill_orphans(e.runtime, proxy.port());
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_TRUE(r.port_released);
    EXPECT_EQ(r.killed_pids, c.listed);
    // Asks the port itself, beside the flags in the result: the control port has to be closed
    // whether or not the proxy port was taken too.
    EXPECT_FALSE(port_has_listener(e.runtime, control.port()));
  }
}

// --- with the system's own listener lookup and process control ---

TEST(KillOrphansOnThisSystem, EndsARealListenerFoundThroughTheConfiguredPort) {
  test::LogCapture logs;
  test::ListeningChild child;
  ASSERT_TRUE(child.ready());
  test::TempDir dir;
  // Writes the child's port as the listen port of the stored configuration, from which the runtime
  // reads the proxy port when a call names none. The stream is a temporary and closes with the
  // statement, so the file is complete before the first check.
  std::ofstream(dir.path() / "config.json")
      << R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":)" << child.port() << "}]}";
  auto listeners = platform::make_port_listeners();
  auto processes = platform::make_process_control();
  Engine e(*listeners, *processes, quick_settings(dir.path()));
  const auto pid = static_cast<std::uint32_t>(child.pid());

  auto check = prestart_check(e.runtime, std::nullopt);
  EXPECT_TRUE(check.port_occupied);
  EXPECT_EQ(check.orphan_pids, (Pids{pid}));
  // The holder is a fork of this test: the same program.
  ASSERT_EQ(check.orphan_processes.size(), 1u);
  EXPECT_EQ(check.orphan_processes[0].identity.path, std::filesystem::read_symlink("/proc/self/exe").string());

  // Again without a port, so the cleanup has to arrive at the child through the stored
  // configuration as the check did.
  auto r = kill_orphans(e.runtime, std::nullopt);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.killed_pids, (Pids{pid}));
  // Doubled braces are fmt's way of writing single ones, and {0} puts the same id into both the
  // list and the message.
  EXPECT_EQ(r.to_json().dump(),
            fmt::format(R"({{"success":true,"killed_pids":[{0}],"port_released":true,"message":"killed [{0}], port released"}})", pid));
  // Matching the child's end with SIGKILL shows that the cleanup ended it and that it did not exit
  // by itself.
  EXPECT_EQ(child.reap(), SIGKILL);
  EXPECT_FALSE(port_has_listener(e.runtime, child.port()));
}

// The port is shared by a child and this test process: the child is ended, this process is
// refused, and the port stays held; the answer lists the child as killed.
TEST(KillOrphansOnThisSystem, ListenerThatCannotBeKilledKeepsThePort) {
  test::LogCapture logs;
  test::OwnListener own;
  // The child gets the listener's descriptor, so one listening socket is open in two processes and
  // the port closes only when both have let go of it.
  test::ListeningChild holder(own.fd());
  ASSERT_TRUE(holder.ready());
  auto listeners = platform::make_port_listeners();
  auto processes = platform::make_process_control();
  Engine e(*listeners, *processes);
  const auto child_pid = static_cast<std::uint32_t>(holder.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());

  // The child's end leaves the socket open in this process, so the probes keep connecting until
  // the deadline. No program limit is set here, so the cleanup ends in StillOccupied.
  auto r = kill_orphans(e.runtime, own.port());
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.port_released);
  EXPECT_EQ(r.killed_pids, (Pids{child_pid}));
  EXPECT_EQ(r.message, port_occupied_message(own.port()));
  EXPECT_EQ(holder.reap(), SIGKILL);
  // The listener of this process has to survive the cleanup and still accept connections.
  EXPECT_TRUE(port_has_listener(e.runtime, own.port()));

  auto warn = logs.matching(kPrestartTarget, "[prestart] kill_orphans failed: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, spdlog::level::warn);
  // The expected text lists the found ids in ascending order, and which of the two processes has
  // the lower id is not known beforehand.
  const auto [lo, hi] = std::minmax(self, child_pid);
  EXPECT_EQ(warn[0].message,
            fmt::format("[prestart] kill_orphans failed: port {} is still occupied after cleanup; "
                        "pids=[{}, {}], killed=[{}], errors=[\"pid {}: refusing to kill this process itself\"]",
                        own.port(), lo, hi, child_pid, self));
  // The closing line is written after a failure too, and it names the child as killed although the
  // port was not released.
  auto done = logs.matching(kPrestartTarget, "[prestart] kill_orphans: ");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, fmt::format("[prestart] kill_orphans: killed=[{}] port_released=false", child_pid));
}

}  // namespace
}  // namespace tavrix::core::engine
