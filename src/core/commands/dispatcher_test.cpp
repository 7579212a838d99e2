/*
 * Drives the dispatcher end to end against fake engine, network and shell bodies and checks the
 * exact answer text that a caller would receive. A test builds a call whose reply writes into a
 * shared, mutex-guarded record, hands it to dispatch() on the test thread, which stands in for the
 * GUI thread, and waits until an answer arrives from that thread or from a runtime worker. The
 * fakes note their calls, so a test can also prove that a refused call never reached a body. The
 * last tests use the reply object alone, to pin down that it answers exactly once.
 */
#include "core/commands/dispatcher.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/fake_command_bodies.hpp"
#include "support/fakes/fake_shell_services.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::commands {
namespace {

using nlohmann::json;

// Discards events, because these tests judge a command only by its answer and by the calls the
// fakes recorded.
class NullEvents final : public EventSink {
 public:
  std::string emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
  std::string emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

// What one call received: every answer, and the thread each came on.
struct Received {
  // Guards both vectors below. Async commands answer on a worker while the test thread waits or
  // reads, so neither vector may be touched without it once the call is dispatched.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> answers;
  // Grows in step with answers: threads[i] is the thread that delivered answers[i].
  std::vector<std::thread::id> threads;

  // Waits for the first answer. The bound only keeps a broken build from hanging the suite.
  bool wait() {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so an answer that came before wait() was called is
    // not missed. The result is false only when the time runs out with no answer.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return !answers.empty(); });
  }
  // The single answer as text: the JSON value, or "error: <text>".
  std::string text() {
    // Does not wait. Call it after wait(), or where the answer must already have been given on
    // this thread.
    std::lock_guard lock(mu);
    // No answer, or more than one, becomes a text such as "answers: 2". That equals no expected
    // answer, so a command that answers twice fails an ordinary text comparison.
    if (answers.size() != 1) return "answers: " + std::to_string(answers.size());
    return answers[0] ? answers[0]->dump() : "error: " + answers[0].error();
  }
};

// One complete application for a test. Members are initialised in the order they are declared, so
// what the app is built from stands above it, and the dispatcher, which keeps a reference to the
// app, comes last.
struct Harness {
  ProductConfig product{.product_name = "Tavrix", .version_text = "1.4.43"};
  util::Runtime runtime{3, 1};
  NullEvents events;
  test::FakeEngineCommands engine;
  test::FakeNetworkCommands network;
  test::FakeShellServices shell;
  App app;
  Dispatcher dispatcher{app};

  // Each flag removes one dependency: wired=false leaves engine and network unset,
  // with_shell=false passes a null shell, and managed=false leaves the application record
  // unregistered until a test registers it.
  explicit Harness(bool wired = true, bool with_shell = true, bool managed = true)
      : app(product, runtime, events,
            AppPaths{.log_dir = "/home/u/.local/share/io.t/logs",
                     .data_dir = "/home/u/.local/share/io.t",
                     .cache_dir = "/home/u/.cache/io.t",
                     .config_dir = "/home/u/.config/io.t",
                     .local_data_dir = "/home/u/.local/share/io.t"},
            with_shell ? &shell : nullptr) {
    if (wired) app.wire(&engine, &network);
    if (managed) app.manage_app_data(std::make_shared<AppData>());
  }
  // Runs before any member is destroyed, so the runtime is stopped while the app, the fakes and
  // the dispatcher that its tasks use still exist.
  ~Harness() { runtime.stop(); }

  // Builds a call without sending it, so that a test can dispatch it itself and look at the call
  // or its record afterwards. The window label is "main", which is why that label turns up in the
  // calls the fake shell records.
  CommandCall make(std::string name, json args, const std::shared_ptr<Received>& into) {
    CommandCall call;
    call.name = name;
    call.args = Json(args);
    call.window_label = "main";
    // The sink holds its own shared pointer to the record. An answer that comes late, after the
    // test has let go of its pointer, still has somewhere valid to be written.
    call.reply = Reply(
        [into](Answer a) {
          std::lock_guard lock(into->mu);
          into->answers.push_back(std::move(a));
          into->threads.push_back(std::this_thread::get_id());
          into->cv.notify_all();
        },
        name);
    return call;
  }

  // Dispatches one call and waits for its answer.
  std::string run(std::string name, json args = json::object()) {
    // The fallback texts "not dispatched" and "no answer" match no expected answer, so either
    // failure shows up in the caller's comparison. This returns after the first answer; a second
    // one arriving later is caught only by a test that stops the runtime before it reads the
    // record.
    auto got = std::make_shared<Received>();
    if (!dispatcher.dispatch(make(name, std::move(args), got))) return "not dispatched";
    if (!got->wait()) return "no answer";
    return got->text();
  }
};

// Names must match exactly: other letter case, surrounding blanks, a hyphen for an underscore, a
// cut-off or lengthened name and plugin-style names are all refused.
TEST(Dispatcher, NamesThatAreNotOwnCommandsAreLeftToTheBridge) {
  Harness h;
  for (const char* name : {"Start", "start ", " start", "GET_APP_VERSION", "get_app_Version", "read-logs",
                           "sto", "", "stopp", "fetch_config_with_optimal_dns_", "plugin:sql|load",
                           "plugin:event|listen", "get_app_version\n"}) {
    auto got = std::make_shared<Received>();
    CommandCall call = h.make(name, json::object(), got);
    // std::move only casts here, and dispatch() takes an rvalue reference, so nothing has been
    // moved unless dispatch() itself does it. That is what makes it valid to read call again below
    // when the result is false.
    EXPECT_FALSE(h.dispatcher.dispatch(std::move(call))) << name;
    // Untouched: still the caller's to answer.
    EXPECT_EQ(call.name, name);
    ASSERT_FALSE(call.reply.answered()) << name;
    // The record is read right after this without waiting, so fail() has to run the sink on this
    // thread before it returns.
    call.reply.fail(Dispatcher::not_found_text(call.name));
    EXPECT_EQ(got->text(), std::string("error: Command ") + name + " not found");
  }
  EXPECT_TRUE(h.engine.calls().empty());
}

// Covers the ways an argument can be refused and fixes the whole message, which names the
// argument, the command and the reason.
TEST(Dispatcher, ArgumentsThatCannotBeTakenFailBeforeTheBody) {
  Harness h;
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  // A number that is an integer but out of range is an "invalid value": 70000 and -1 lie outside 0
  // to 65535. A wrong kind of JSON is an "invalid type", and that includes 80.0, a float although
  // it is whole. Keys must be spelled as the command expects, so user_agent leaves userAgent
  // missing, and arguments that are an array count as having no keys.
  const Case cases[] = {
      {"read_logs", json::object(),
       "invalid args `isError` for command `read_logs`: command read_logs missing required key isError"},
      {"read_logs", {{"isError", "x"}},
       "invalid args `isError` for command `read_logs`: invalid type: string \"x\", expected a boolean"},
      {"read_logs", {{"isError", "a\"b\\\n"}},
       "invalid args `isError` for command `read_logs`: invalid type: string \"a\\\"b\\\\\\n\", expected a boolean"},
      {"read_logs", {{"isError", nullptr}},
       "invalid args `isError` for command `read_logs`: invalid type: null, expected a boolean"},
      {"read_logs", {{"isError", 1}},
       "invalid args `isError` for command `read_logs`: invalid type: integer `1`, expected a boolean"},
      {"read_logs", json::array(),
       "invalid args `isError` for command `read_logs`: command read_logs missing required key isError"},
      {"prestart_check", {{"port", 70000}},
       "invalid args `port` for command `prestart_check`: invalid value: integer `70000`, expected u16"},
      {"kill_orphans", {{"port", 70000}},
       "invalid args `port` for command `kill_orphans`: invalid value: integer `70000`, expected u16"},
      {"kill_orphans", {{"port", -1}},
       "invalid args `port` for command `kill_orphans`: invalid value: integer `-1`, expected u16"},
      {"kill_orphans", {{"port", "6789"}},
       "invalid args `port` for command `kill_orphans`: invalid type: string \"6789\", expected u16"},
      {"kill_orphans", {{"port", 80.5}},
       "invalid args `port` for command `kill_orphans`: invalid type: floating point `80.5`, expected u16"},
      {"kill_orphans", {{"port", 80.0}},
       "invalid args `port` for command `kill_orphans`: invalid type: floating point `80.0`, expected u16"},
      {"kill_orphans", {{"port", true}},
       "invalid args `port` for command `kill_orphans`: invalid type: boolean `true`, expected u16"},
      {"start", {{"path", "/c.json"}, {"mode", "Tun"}},
       "invalid args `mode` for command `start`: unknown variant `Tun`, expected one of `SystemProxy`, "
       "`ManualProxy`, `TunProxy`"},
      {"start", {{"path", "/c.json"}, {"mode", "tunproxy"}},
       "invalid args `mode` for command `start`: unknown variant `tunproxy`, expected one of `SystemProxy`, "
       "`ManualProxy`, `TunProxy`"},
      {"start", {{"path", "/c.json"}, {"mode", 2}},
       "invalid args `mode` for command `start`: invalid type: integer `2`, expected string or map"},
      {"start", {{"path", "/c.json"}},
       "invalid args `mode` for command `start`: command start missing required key mode"},
      // The first argument in the row's order decides.
      {"start", json::object(), "invalid args `path` for command `start`: command start missing required key path"},
      {"start", {{"path", 1}, {"mode", "Nope"}},
       "invalid args `path` for command `start`: invalid type: integer `1`, expected a string"},
      {"is_running", {{"secret", json::array({"a"})}},
       "invalid args `secret` for command `is_running`: invalid type: sequence, expected a string"},
      {"fetch_config_with_optimal_dns", {{"url", "https://x.test/s"}},
       "invalid args `userAgent` for command `fetch_config_with_optimal_dns`: command fetch_config_with_optimal_dns "
       "missing required key userAgent"},
      {"fetch_config_with_optimal_dns", {{"url", "https://x.test/s"}, {"user_agent", "ua"}},
       "invalid args `userAgent` for command `fetch_config_with_optimal_dns`: command fetch_config_with_optimal_dns "
       "missing required key userAgent"},
      {"create_window", {{"label", "l"}, {"windowTag", "t"}},
       "invalid args `title` for command `create_window`: command create_window missing required key title"},
      {"create_window", {{"label", "l"}, {"window_tag", "t"}, {"title", "T"}},
       "invalid args `windowTag` for command `create_window`: command create_window missing required key windowTag"},
      {"open_browser", {{"url", nullptr}},
       "invalid args `url` for command `open_browser`: invalid type: null, expected a string"},
      {"verify_deep_link_url", json::object(),
       "invalid args `url` for command `verify_deep_link_url`: command verify_deep_link_url missing required key url"},
      {"open_directory", json::object(),
       "invalid args `path` for command `open_directory`: command open_directory missing required key path"},
      {"set_native_window_theme", {{"theme", json::object()}},
       "invalid args `theme` for command `set_native_window_theme`: invalid type: map, expected a string"},
  };
  // In the row with path 1 and mode "Nope" both arguments are bad. json sorts its keys, so mode
  // stands before path in the object, yet the error names path: the command's own order decides,
  // not the order in the object.
  for (const auto& c : cases) {
    EXPECT_EQ(h.run(c.name, c.args), std::string("error: ") + c.error) << c.name << " " << c.args.dump();
  }
  // No body ran: the engine was never asked to start, nor the network or the shell to do anything.
  EXPECT_TRUE(h.engine.calls().empty());
  EXPECT_TRUE(h.network.calls().empty());
  // The table also holds create_window, open_directory and set_native_window_theme, so this shows
  // that bad arguments stop window and desktop commands before the shell is involved.
  EXPECT_TRUE(h.shell.calls().empty());
}

// For an optional argument a missing key and an explicit null give the same result, whereas null
// for a required one is an error, as the table in the test above shows.
TEST(Dispatcher, OptionalArgumentsAbsentOrNullMeanNone) {
  Harness h;
  struct Case {
    const char* name;
    json args;
    const char* answer;
  };
  // The fakes echo what they were given, so the answer reveals what was parsed. Port 0 arrives as
  // 0 and not as none, 65535 is the largest port accepted, unknown keys are ignored, and a mode
  // may be written as a one-key map with a null value instead of a string.
  const Case cases[] = {
      {"prestart_check", json::object(), R"(["prestart_check",null])"},
      {"prestart_check", {{"port", nullptr}}, R"(["prestart_check",null])"},
      {"prestart_check", {{"port", 0}}, R"(["prestart_check",0])"},
      {"kill_orphans", {{"port", 65535}}, R"(["kill_orphans",65535])"},
      {"kill_orphans", {{"port", 6789}, {"extra", "ignored"}}, R"(["kill_orphans",6789])"},
      {"set_native_window_theme", json::object(), "null"},
      {"set_native_window_theme", {{"theme", nullptr}}, "null"},
      {"set_native_window_theme", {{"theme", "dark"}}, "null"},
      {"start", {{"path", "/c.json"}, {"mode", {{"ManualProxy", nullptr}}}}, R"(["start","/c.json","ManualProxy"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
  // The theme command answers null whatever it was given, so only the shell's record can tell none
  // from "dark". The order is fixed because run() waits for one answer before the next call is
  // sent.
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"set_native_window_theme(main,<none>)",
                                                       "set_native_window_theme(main,<none>)",
                                                       "set_native_window_theme(main,dark)"}));
}

TEST(Dispatcher, EveryCommandIsAnsweredExactlyOnce) {
  Harness h;
  test::TempDir folder;  // a folder that open_directory may hand on
  // A line pushed with 0 is returned by read_logs with isError false, whatever its text says; one
  // pushed with 1 is returned with isError true.
  h.app.app_data()->push_log_line("stderr line", 0);
  h.app.app_data()->set_pending_deep_link({"ZGF0YQ==", true});
  struct Case {
    const char* name;
    json args;
    // Selects the thread check: true demands an answer on the dispatching thread before dispatch()
    // returns, false demands one from a different thread.
    bool sync;
    const char* answer;
  };
  const Case cases[] = {
      {"start", {{"path", "/c.json"}, {"mode", "TunProxy"}}, false, R"(["start","/c.json","TunProxy"])"},
      {"stop", json::object(), false, R"(["stop"])"},
      {"is_running", {{"secret", "s"}}, true, R"(["is_running","s"])"},
      {"reload_config", json::object(), false, R"(["reload_config"])"},
      {"read_effective_config", json::object(), false, R"(["read_effective_config"])"},
      {"engine_ensure_installed", json::object(), false, R"(["engine_ensure_installed"])"},
      {"engine_probe", json::object(), false, R"(["engine_probe"])"},
      {"version", json::object(), false, R"(["version"])"},
      {"create_window", {{"label", "sing-box-log"}, {"windowTag", "sing-box-log"}, {"title", "Log"}}, false, "null"},
      {"get_lan_ip", json::object(), false, R"(["get_lan_ip"])"},
      {"ping_google", json::object(), false, R"(["ping_google"])"},
      {"open_browser", {{"url", "https://a.test"}}, false, R"(["open_browser","https://a.test"])"},
      {"verify_deep_link_url", {{"url", "https://b.test"}}, false, R"(["verify_deep_link_url","https://b.test"])"},
      {"read_node_group", {{"port", 19191}}, false, R"(["read_node_group",19191])"},
      {"get_optimal_local_dns_server", json::object(), false, R"(["get_optimal_local_dns_server"])"},
      {"fetch_config_with_optimal_dns", {{"url", "https://c.test"}, {"userAgent", "ua/1"}}, false,
       R"(["fetch_config_with_optimal_dns","https://c.test","ua/1"])"},
      {"fetch_config_staged", {{"url", "https://c.test"}, {"userAgent", "ua/1"}}, false,
       R"(["fetch_config_staged","https://c.test","ua/1"])"},
      {"check_captive_portal_status", json::object(), false, R"(["check_captive_portal_status"])"},
      {"get_captive_redirect_url", json::object(), false, R"(["get_captive_redirect_url"])"},
      {"read_logs", {{"isError", false}}, true, R"("stderr line")"},
      {"kill_orphans", {{"port", 6789}}, true, R"(["kill_orphans",6789])"},
      {"prestart_check", json::object(), true, R"(["prestart_check",null])"},
      {"get_engine_state", json::object(), true, R"(["get_engine_state"])"},
      {"clear_engine_error", json::object(), true, R"(["clear_engine_error"])"},
      {"open_devtools", json::object(), true, "null"},
      {"get_app_paths", json::object(), true,
       R"({"cache_dir":"/home/u/.cache/io.t","config_dir":"/home/u/.config/io.t","data_dir":"/home/u/.local/share/io.t",)"
       R"("local_data_dir":"/home/u/.local/share/io.t","log_dir":"/home/u/.local/share/io.t/logs"})"},
      {"get_tray_icon", json::object(), true, "[137,80,78,71,0,255]"},
      {"open_directory", {{"path", folder.path().string()}}, true, "null"},
      {"get_app_version", json::object(), true, R"("1.4.43")"},
      {"get_pending_deep_link", json::object(), true, R"({"data":"ZGF0YQ==","apply":true})"},
      {"set_native_window_theme", {{"theme", "light"}}, true, "null"},
  };
  // A new command needs a row here and a new count. With the erase loop below, this keeps the
  // table and command_names() matched one to one.
  ASSERT_EQ(std::size(cases), 31u);
  // begin() and end() come from two separate calls, so command_names() must return a view of the
  // same storage each time.
  std::set<std::string_view> names(Dispatcher::command_names().begin(), Dispatcher::command_names().end());
  // erase() returns 1 only while the name is still in the set. A row with an unknown name or a
  // repeated one gives 0, and a command without a row is left over for the check after the loop.
  for (const auto& c : cases) EXPECT_EQ(names.erase(c.name), 1u) << c.name;
  EXPECT_TRUE(names.empty());

  // All at once, twice each: the async ones run side by side on the workers.
  const auto gui = std::this_thread::get_id();
  // Filled in table order, round by round, so the position of a record is enough to find its row
  // again later.
  std::vector<std::shared_ptr<Received>> got;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      got.push_back(std::make_shared<Received>());
      ASSERT_TRUE(h.dispatcher.dispatch(h.make(c.name, c.args, got.back()))) << c.name;
      if (c.sync) {
        // There is deliberately no wait here: the answer must already be present. The lock is
        // still needed to read the record.
        std::lock_guard lock(got.back()->mu);
        ASSERT_EQ(got.back()->answers.size(), 1u) << c.name << ": sync command not answered inside dispatch";
        EXPECT_EQ(got.back()->threads[0], gui) << c.name;
      }
    }
  }
  // All answers are awaited before the runtime is stopped, so no task is cut off before it has
  // answered.
  for (auto& g : got) ASSERT_TRUE(g->wait());
  h.runtime.stop();  // nothing left running that could answer a second time

  for (std::size_t i = 0; i < got.size(); ++i) {
    // With 31 rows, record 35 belongs to row 35 % 31 = 4, and since 35 >= 31 it comes from the
    // second round.
    const auto& c = cases[i % std::size(cases)];
    // The results of the two rounds can differ predictably because read_logs and
    // get_pending_deep_link are synchronous: the first round has emptied both before the second
    // round starts.
    const bool second = i >= std::size(cases);
    std::string expected = c.answer;
    // The buffers and the waiting link are taken by the first call.
    if (second && std::string_view(c.name) == "read_logs") expected = R"("")";
    if (second && std::string_view(c.name) == "get_pending_deep_link") expected = "null";
    EXPECT_EQ(got[i]->text(), expected) << c.name;
    if (!c.sync) {
      EXPECT_NE(got[i]->threads.at(0), gui) << c.name << ": async command ran on the GUI thread";
    }
  }
  // Twelve rows go to the engine and ten to the network, each dispatched twice, which makes 24 and
  // 20 recorded calls. A body run twice for one call would raise the number even if only one
  // answer got through.
  EXPECT_EQ(h.engine.calls().size(), 2u * 12);
  EXPECT_EQ(h.network.calls().size(), 2u * 10);
}

// A missing subsystem has to end in an error answer, not in a crash or a call that stays open.
TEST(Dispatcher, SubsystemsNotWiredAnswerNotBuiltYet) {
  Harness h(/*wired=*/false, /*with_shell=*/false);
  // These can be run with an empty argument object because they take no arguments or only optional
  // ones. The commands with required arguments follow one by one, since otherwise the argument
  // error would come first.
  for (const char* name : {"stop", "reload_config", "read_effective_config", "engine_ensure_installed",
                           "engine_probe", "version", "get_lan_ip", "ping_google", "get_optimal_local_dns_server",
                           "check_captive_portal_status", "get_captive_redirect_url", "get_engine_state",
                           "clear_engine_error", "prestart_check", "kill_orphans"}) {
    EXPECT_EQ(h.run(name), std::string("error: command not built yet: ") + name);
  }
  EXPECT_EQ(h.run("start", {{"path", "p"}, {"mode", "SystemProxy"}}), "error: command not built yet: start");
  EXPECT_EQ(h.run("is_running", {{"secret", "s"}}), "error: command not built yet: is_running");
  EXPECT_EQ(h.run("open_browser", {{"url", "u"}}), "error: command not built yet: open_browser");
  EXPECT_EQ(h.run("verify_deep_link_url", {{"url", "u"}}), "error: command not built yet: verify_deep_link_url");
  EXPECT_EQ(h.run("fetch_config_with_optimal_dns", {{"url", "u"}, {"userAgent", "a"}}),
            "error: command not built yet: fetch_config_with_optimal_dns");
  // Arguments are still checked first.
  EXPECT_EQ(h.run("start", {{"path", "p"}, {"mode", "x"}}).substr(0, 28), "error: invalid args `mode` f");
  // Without a shell the window commands fail instead of pretending to have worked.
  EXPECT_EQ(h.run("open_devtools"), "error: no window shell to run command open_devtools");
  EXPECT_EQ(h.run("create_window", {{"label", "l"}, {"windowTag", "t"}, {"title", "T"}}),
            "error: no window shell to run command create_window");
  // What lives in the application itself works regardless.
  EXPECT_EQ(h.run("get_app_version"), R"("1.4.43")");
}

TEST(Dispatcher, AppDataNotManagedFailsBeforeTheOtherArguments) {
  Harness h(true, true, /*managed=*/false);
  const std::string tail =
      ". The application record must be registered with the managed-state facility "
      "(App::manage_app_data) before this command is used";
  // isError is missing here as well, yet the error is about the unregistered record, so that
  // lookup comes before the argument is parsed.
  EXPECT_EQ(h.run("read_logs"), "error: state not managed for field `appData` on command `read_logs`" + tail);
  EXPECT_EQ(h.run("get_pending_deep_link"),
            "error: state not managed for field `appData` on command `get_pending_deep_link`" + tail);
  // Registering the record later is enough: the same app and dispatcher then answer normally, so
  // the earlier failure must not be remembered.
  h.app.manage_app_data(std::make_shared<AppData>());
  EXPECT_EQ(h.run("get_pending_deep_link"), "null");
}

// Both commands consume what they return, so a second call sees only what is left.
TEST(Dispatcher, ReadLogsAndPendingDeepLinkTakeWhatWaits) {
  Harness h;
  auto data = h.app.app_data();
  // Twelve lines go in, but a read returns only the last ten, "out 3" to "out 12". The error line
  // is kept apart, so reading the errors first takes nothing from these.
  for (int i = 1; i <= 12; ++i) data->push_log_line("out " + std::to_string(i), 0);
  data->push_log_line("spawn failed", 1);
  EXPECT_EQ(h.run("read_logs", {{"isError", true}}), R"("spawn failed")");
  // An emptied buffer answers an empty string, not null and not an error.
  EXPECT_EQ(h.run("read_logs", {{"isError", true}}), R"("")");
  std::string ten;
  // The separator is a backslash followed by n, two characters, because the comparison is with
  // JSON text, in which a line break inside a string is escaped.
  for (int i = 3; i <= 12; ++i) ten += (i == 3 ? "" : "\\n") + ("out " + std::to_string(i));
  EXPECT_EQ(h.run("read_logs", {{"isError", false}}), "\"" + ten + "\"");

  EXPECT_EQ(h.run("get_pending_deep_link"), "null");
  data->set_pending_deep_link({"first", true});
  // A link with empty data still counts as a link: it is answered as an object, and null is kept
  // for when none is waiting. It also queues behind the first instead of replacing it.
  data->set_pending_deep_link({"", false});
  // Each waiting link once, the oldest first.
  EXPECT_EQ(h.run("get_pending_deep_link", {{"ignored", 1}}), R"({"data":"first","apply":true})");
  EXPECT_EQ(h.run("get_pending_deep_link"), R"({"data":"","apply":false})");
  EXPECT_EQ(h.run("get_pending_deep_link"), "null");
}

TEST(Dispatcher, ShellFailuresCarryTheirReason) {
  Harness h;
  test::TempDir dir;
  // Stays set for the calls that follow. The refused paths report reasons of their own instead of
  // this one, which shows that they were turned away before the shell.
  h.shell.open_directory_error = "Permission denied";
  EXPECT_EQ(h.run("open_directory", {{"path", dir.path().string()}}), "error: Failed to open directory: Permission denied");
  // A path that is not there is not handed on either.
  EXPECT_EQ(h.run("open_directory", {{"path", "/nope"}}), "error: Failed to open directory: /nope does not exist");
  // Only folders reach the file manager: a file would be opened in its program, an option obeyed.
  EXPECT_EQ(h.run("open_directory", {{"path", "--select=x"}}),
            "error: Failed to open directory: --select=x looks like an option, not a folder");
  EXPECT_EQ(h.run("open_directory", {{"path", "logs"}}), "error: Failed to open directory: logs is not an absolute path");
  EXPECT_EQ(h.shell.calls().size(), 1u) << "refused paths never reach the shell";
  h.shell.create_window_error = "label already used";
  EXPECT_EQ(h.run("create_window", {{"label", "x"}, {"windowTag", "t"}, {"title", "T"}}),
            "error: Failed to create window: label already used");
  // A label the windows cannot take never reaches the shell.
  const auto before = h.shell.calls().size();
  EXPECT_EQ(h.run("create_window", {{"label", std::string(129, 'x')}, {"windowTag", "t"}, {"title", "T"}}),
            "error: Failed to create window: window labels may be at most 128 characters long");
  EXPECT_EQ(h.shell.calls().size(), before);

  // The shell answers later from its own thread; a callback it drops still ends the call.
  h.shell.hold_create_window = true;
  // First the callback is run with a success status from another thread, then it is destroyed
  // without being run. Both must lead to exactly one answer.
  for (bool drop : {false, true}) {
    auto got = std::make_shared<Received>();
    ASSERT_TRUE(h.dispatcher.dispatch(h.make("create_window", {{"label", "l"}, {"windowTag", "t"}, {"title", "T"}}, got)));
    std::function<void(util::Status)> done = h.shell.take_held();
    // Stops the test if no callback was held, since calling an empty std::function throws.
    ASSERT_TRUE(done);
    if (drop) {
      // Clearing the function destroys this copy of the callback. With no copy left that could
      // report a result, the destruction itself has to produce the error answer.
      done = nullptr;
    } else {
      std::thread([d = std::move(done)] { d({}); }).join();
    }
    ASSERT_TRUE(got->wait());
    EXPECT_EQ(got->text(), drop ? "error: Failed to create window: the window operation ended without a result" : "null");
  }
}

TEST(Dispatcher, BodyThatThrowsIsAnsweredWithAnError) {
  Harness h;
  h.engine.throw_with = "boom";
  // stop runs as a task and get_engine_state runs inside dispatch(), so the two lines show that an
  // exception is caught on both routes and turned into the same form of text.
  EXPECT_EQ(h.run("stop"), "error: command stop failed: boom");
  EXPECT_EQ(h.run("get_engine_state"), "error: command get_engine_state failed: boom");
  // The throw has to be switched off first, so that the next call returns an error instead. A
  // returned error passes through unchanged, without the "command ... failed" wrapping that an
  // exception gets.
  h.engine.throw_with.reset();
  h.engine.fail_with = "PORT_OCCUPIED_CANNOT_START:6789: port is occupied";
  EXPECT_EQ(h.run("start", {{"path", "p"}, {"mode", "SystemProxy"}}),
            "error: PORT_OCCUPIED_CANNOT_START:6789: port is occupied");
}

TEST(Dispatcher, AppPathsThatAreNotUtf8AreAnError) {
  Harness h;
  const ProductConfig product{.version_text = "1"};
  // A second app with a different set of paths, sharing the harness's runtime and events. It can
  // be destroyed before that runtime stops because the one command sent to it is synchronous and
  // leaves no task behind.
  App app(product, h.runtime, h.events,
          AppPaths{.log_dir = "/ok", .data_dir = std::string("/bad\xff"), .cache_dir = "/ok",
                   .config_dir = "/ok", .local_data_dir = "/ok"},
          nullptr);
  Dispatcher d(app);
  auto got = std::make_shared<Received>();
  ASSERT_TRUE(d.dispatch(h.make("get_app_paths", json::object(), got)));
  // The byte 0xFF cannot occur in UTF-8 and so has no valid JSON text. One such path fails the
  // whole answer, even though the other four are fine.
  EXPECT_EQ(got->text(), "error: path contains invalid UTF-8 characters");
}

TEST(Reply, AnswersOnceWhoeverAnswersFirst) {
  std::atomic<int> sink_calls{0};
  Reply reply([&](Answer) { sink_calls++; }, "start");
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // Even threads try to succeed and odd ones to fail, all on one reply. Whichever comes first
  // wins; its call returns true and the other seven return false without reaching the sink.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0 ? reply.ok(Json(i)) : reply.fail("e")) accepted++;
    });
  }
  // The threads use the reply and the counters by reference, so they must be finished before the
  // counts are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(sink_calls.load(), 1);
  EXPECT_TRUE(reply.answered());
}

TEST(Dispatcher, TextAnswersReachATextSinkAsTheyStand) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::string> values;
  CommandCall call;
  call.name = "fetch_config_with_optimal_dns";
  // Each inner pair starts with a string, so this list becomes a JSON object with two keys rather
  // than an array of arrays.
  call.args = Json{{"url", "https://c.test"}, {"userAgent", "ua/1"}};
  call.reply = Reply(
      [&](Answer a) {
        std::lock_guard lock(mu);
        values.push_back(a ? a->dump() : "error: " + a.error());
        cv.notify_all();
      },
      call.name,
      [&](std::string text) {
        std::lock_guard lock(mu);
        texts.push_back(std::move(text));
        cv.notify_all();
      });
  ASSERT_TRUE(h.dispatcher.dispatch(std::move(call)));
  std::unique_lock lock(mu);
  // Waits for either sink, so an answer that arrives as a value fails the comparison below at once
  // instead of using up the whole time limit.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !texts.empty() || !values.empty(); }));
  // The body's own text, indentation and all: not read back and written again.
  EXPECT_EQ(texts, (std::vector<std::string>{"[\n \"fetch_config_with_optimal_dns\",\n \"https://c.test\",\n \"ua/1\"\n]"}));
  EXPECT_TRUE(values.empty());
  lock.unlock();
  // A failed text body is an error like any other.
  h.network.fail_with = "[CONFIG_LOAD] BOTH_FAILED: primary=TIMEOUT, accelerator=TIMEOUT";
  EXPECT_EQ(h.run("fetch_config_with_optimal_dns", {{"url", "u"}, {"userAgent", "a"}}),
            "error: [CONFIG_LOAD] BOTH_FAILED: primary=TIMEOUT, accelerator=TIMEOUT");
}

// Without a text sink the text is parsed into a JSON value, so its spacing is lost while its key
// order stays: "b" still comes before "a".
TEST(Reply, TextAnswerWithoutATextSinkArrivesAsAValue) {
  std::vector<std::string> got;
  auto sink = [&](Answer a) { got.push_back(a ? a->dump() : "error: " + a.error()); };
  Reply(sink, "c").ok_text(R"({ "b" : 1, "a" : [true] })");
  // Text that does not parse still answers the call, as an error that names the command.
  Reply(sink, "c").ok_text("not json");
  Reply done(sink, "c");
  done.fail("first");
  // The reply was already used by fail(), so ok_text() returns false and adds nothing: the list
  // ends with "first".
  EXPECT_FALSE(done.ok_text("[]"));
  EXPECT_EQ(got, (std::vector<std::string>{R"({"b":1,"a":[true]})", "error: command `c` answered text that is not JSON",
                                           "error: first"}));
}

// A reply that goes away unanswered answers with an error, so a caller is not left waiting when a
// body loses its call.
TEST(Reply, DroppedOrReplacedUnansweredFailsWithAClearText) {
  std::vector<std::string> errors;
  auto sink = [&](Answer a) { errors.push_back(a ? "ok" : a.error()); };
  { Reply r(sink, "version"); }
  {
    Reply r(sink, "stop");
    Reply moved = std::move(r);  // the moved-from reply answers nothing
    // A null value is still a successful answer. Both replies are destroyed at the end of this
    // block, and the single "ok" in the list shows that neither adds an error.
    moved.ok(nullptr);
  }
  {
    Reply r(sink, "engine_probe");
    // The old call is failed during the assignment, so its error comes before "x". The temporary
    // on the right has given its call away and ends silently.
    r = Reply(sink, "ping_google");  // the replaced one is failed, the new one lives on
    r.fail("x");
  }
  // Comparing the whole list checks number and order together: one extra answer from a moved-from
  // reply would make it longer than four.
  EXPECT_EQ(errors, (std::vector<std::string>{"command `version` ended without an answer", "ok",
                                              "command `engine_probe` ended without an answer", "x"}));
}

}  // namespace
}  // namespace tavrix::core::commands
