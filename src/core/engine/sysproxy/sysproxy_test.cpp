/*
 * Checks the system-proxy operations, from parsing a stored server text up to the clean-up at
 * shutdown, against a fake that records calls, keeps the written settings and can be told to fail
 * a chosen step. The fixture sends log output to a capturing sink and hands out a recording event
 * receiver, so a test can compare call order, stored values, error texts, log lines and events.
 * Expected messages are spelled out as literals, so rewording one breaks a test. Where several
 * failures are tried in turn, the fake is cleared or rebuilt between them.
 */
#include "core/engine/sysproxy/sysproxy.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/commands/bodies.hpp"
#include "core/engine/sysproxy/backend_log.hpp"
#include "support/fakes/fake_system_proxy.hpp"
#include "util/log.hpp"

namespace tavrix::core::sysproxy {
namespace {

using platform::ConnectionName;
using platform::ConnectionProxyWrite;
using test::FakeSystemProxy;
using Op = FakeSystemProxy::Op;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};
// Lets gtest print readable lines when a log comparison fails. Taking data() from the level name
// works because spdlog's level names are null-terminated literals.
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.target << " [" << spdlog::level::to_string_view(l.level).data() << "] " << l.text;
}

// Keeps log lines in memory for comparison. The base class holds mutex_ while it calls sink_it_,
// so that override must not lock it again, whereas lines() is called from outside and has to.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The name and payload are views into the message, valid only during this call, so both are
    // copied into strings.
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

struct Emitted {
  std::string event;
  std::string payload;  // compact JSON
  bool operator==(const Emitted&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Emitted& e) { return os << e.event << " " << e.payload; }

// Stores what is sent to the front end as compact JSON text, which makes the order of the array
// elements part of the comparison.
class RecordingEvents final : public EventSink {
 public:
  std::string emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(event), payload.dump()});
    // The result is chosen after the event is stored, so a run with fail_ set still shows what was
    // sent.
    return fail_ ? "window gone" : "";
  }
  std::string emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json& payload) override {
    // The first argument is dropped and emit does the locking. Taking mu_ here as well would
    // deadlock, because std::mutex is not recursive.
    return emit(event, payload);
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::vector<Emitted> emitted_;
};

// Builds the expected event without calling backend_log_payload, so a mistake there cannot hide
// itself. For example, code 0 and text "x" give the payload [0,"x"].
Emitted backend_log(int code, const std::string& text) {
  return {"backend-log", nlohmann::ordered_json::array({code, text}).dump()};
}

// gtest constructs a new fixture object for each test, so the sink, the fake and the event record
// start empty each time.
class SysproxyTest : public ::testing::Test {
 protected:
  void SetUp() override { util::log::set_sinks({sink_}); }
  // The logger's sinks outlive the fixture, so a stderr sink takes over here; otherwise later
  // tests would still log into this test's sink.
  void TearDown() override { util::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }

  std::vector<LogLine> logs() { return sink_->lines(); }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  FakeSystemProxy fake_;
  RecordingEvents events_;
};

// --- proxy-server texts ---------------------------------------------------------------------

struct ServerCase {
  const char* text;
  const char* host;
  std::uint16_t port;
};

TEST(ParseProxyServer, ServerTextsGiveHostAndPort) {
  const ServerCase cases[] = {
      {"", "", 0},
      {"127.0.0.1:6789", "127.0.0.1", 6789},
      {"http=10.0.0.1:3128;https=10.0.0.1:3129", "10.0.0.1", 3128},
      {"https=10.0.0.1:3129;http=10.0.0.1:3128", "10.0.0.1", 3128},
      {" HTTP=proxy:8080;ftp=x:21", "proxy", 8080},
      {"https=10.0.0.2:443", "10.0.0.2", 443},
      {"proxy:99999", "proxy:99999", 0},
      {"proxy", "proxy", 0},
      {"Proxy.Example:80", "proxy.example", 80},
      {"[::1]:8080", "[::1]", 8080},
      {"user@proxy:3128", "proxy", 3128},
      {"proxy:3128/", "proxy", 3128},
      // not a URL: the text is cut at its last ":"
      {"::1:8080", "::1", 8080},
      {"proxy:+81", "proxy", 81},
      {"proxy:-1", "proxy:-1", 0},
      {"proxy:+", "proxy:+", 0},
      {"pro xy:81", "pro xy", 81},
      // "=" present but the chosen piece has none: the empty text
      {"proxy:8080;https=x:1", "", 0},
      // only up to the next "="
      {"http=a:1=b:2", "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proxy_server(c.text), (HostPort{c.host, c.port})) << "server text: '" << c.text << "'";
  }
}

// --- reading and writing the settings -------------------------------------------------------

TEST_F(SysproxyTest, GetReadsTheLanSettings) {
  fake_.set_lan({platform::kProxyTypeDirect | platform::kProxyTypeProxy, "http=p:3128;https=p:3129", "a;b"});
  auto got = get_system_proxy(fake_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Sysproxy{true, "p", 3128, "a;b"}));

  // Without the proxy bit the record reads as disabled.
  fake_.set_lan({platform::kProxyTypeDirect, "", ""});
  got = get_system_proxy(fake_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Sysproxy{false, "", 0, ""}));
}

TEST_F(SysproxyTest, SetWithoutPhoneBookWritesOnlyTheLanSettings) {
  ASSERT_TRUE(set_system_proxy(fake_, Sysproxy{true, "127.0.0.1", 6789, "x;y"}).ok());
  // Flags 3 is direct (1) plus proxy (2).
  const ConnectionProxyWrite expected{3, "127.0.0.1:6789", "x;y"};
  const auto calls = fake_.calls();
  // Three calls belong to the LAN: write, notice, refresh. The fourth lists the phone book, which
  // happens even though there are no entries.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, Op::Write);
  // The LAN is the connection without a name, so nullopt stands for it.
  EXPECT_EQ(calls[0].connection, std::nullopt);
  EXPECT_EQ(calls[0].options, expected);
  EXPECT_EQ(calls[1].op, Op::AnnounceChanged);
  EXPECT_EQ(calls[2].op, Op::Refresh);
  EXPECT_EQ(calls[3].op, Op::DialUpEntries);
}

TEST_F(SysproxyTest, SetWritesEveryPhoneBookEntryAfterTheLan) {
  // The entry with an empty name is deliberate: it must be written as an entry of its own and not
  // be taken for the LAN, which is nullopt.
  for (const char* name : {"Office VPN", "", "Dial-up"}) fake_.add_dial_up_entry(name);
  ASSERT_TRUE(set_system_proxy(fake_, Sysproxy{true, "h", 1, "b"}).ok());
  std::vector<ConnectionName> written;
  for (const auto& w : fake_.writes()) written.push_back(w.connection);
  EXPECT_THAT(written, ElementsAre(std::nullopt, ConnectionName("Office VPN"), ConnectionName(""),
                                   ConnectionName("Dial-up")));
  // each write is followed by its notice and refresh
  const auto calls = fake_.calls();
  // 3 calls for the LAN, 1 to list the phone book and 3 for each of the 3 entries: 3 + 1 + 9 = 13.
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls.back().op, Op::Refresh);
}

struct FailureCase {
  const char* name;
  // Arms one failure on a fake that already holds the entries A, B and C.
  std::function<void(FakeSystemProxy&)> inject;
  std::vector<ConnectionName> written;  // connections written successfully
  bool phone_book_listed;
};

// Nothing is rolled back after a failure: when the notice or refresh fails, the LAN write before
// it stays, which is why those two cases expect the LAN among the written connections.
TEST_F(SysproxyTest, FirstFailureEndsTheWrite) {
  const ConnectionName lan = std::nullopt;
  const std::vector<FailureCase> cases = {
      {"LAN write", [](FakeSystemProxy& f) { f.fail_write_to(std::nullopt, "system call failed: denied"); }, {}, false},
      {"notice", [](FakeSystemProxy& f) { f.fail(Op::AnnounceChanged, "system call failed: denied"); }, {lan}, false},
      {"refresh", [](FakeSystemProxy& f) { f.fail(Op::Refresh, "system call failed: denied"); }, {lan}, false},
      {"second of three entries",
       [](FakeSystemProxy& f) { f.fail_write_to(ConnectionName("B"), "system call failed: denied"); },
       {lan, ConnectionName("A")},
       true},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps an armed failure or a stored text from leaking into the next
    // one.
    FakeSystemProxy fake;
    for (const char* n : {"A", "B", "C"}) fake.add_dial_up_entry(n);
    c.inject(fake);
    auto s = set_system_proxy(fake, Sysproxy{true, "127.0.0.1", 6789, "b"});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), "system call failed: denied") << c.name;
    std::vector<ConnectionName> written;
    bool listed = false;
    for (const auto& call : fake.calls()) {
      if (call.op == Op::DialUpEntries) listed = true;
      // An attempt counts only if the fake also stored the new server text, so a refused write is
      // left out of the list.
      if (call.op == Op::Write && fake.stored(call.connection).proxy_server == "127.0.0.1:6789")
        written.push_back(call.connection);
    }
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(listed, c.phone_book_listed) << c.name;
    // C comes after the failing B, so an empty server text shows that the loop stopped there
    // instead of skipping one entry.
    EXPECT_EQ(fake.stored(ConnectionName("C")).proxy_server, "") << c.name << ": entry C written";
  }
}

TEST_F(SysproxyTest, UnlistablePhoneBookIsAWarningAndTheLanStaysWritten) {
  fake_.fail(Op::DialUpEntries, "RasEnumEntriesW failed with code: 632");
  ASSERT_TRUE(set_system_proxy(fake_, Sysproxy{true, "127.0.0.1", 6789, "b"}).ok());
  EXPECT_EQ(fake_.stored(std::nullopt).proxy_server, "127.0.0.1:6789");
  // The cause is logged as it came, under the library's log target and not the engine's.
  EXPECT_THAT(logs(), ElementsAre(LogLine{"tavrix_sysproxy::windows", spdlog::level::warn,
                                          "RasEnumEntriesW failed with code: 632"}));
}

TEST_F(SysproxyTest, ClearingWritesOnlyTheFlagsAndKeepsServerAndBypass) {
  fake_.add_dial_up_entry("VPN");
  ASSERT_TRUE(set_local_system_proxy(fake_, 7890, "b1").ok());
  ASSERT_TRUE(unset_system_proxy(fake_).ok());
  const auto writes = fake_.writes();
  // Two connections, LAN and VPN, are written once by the set and once by the unset, so writes 2
  // and 3 are the ones that clear.
  ASSERT_EQ(writes.size(), 4u);
  // A nullopt server or bypass means that the option is not part of the write, which is how the
  // stored texts survive. Flags 1 is direct alone.
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(writes[i].options, (ConnectionProxyWrite{1, std::nullopt, std::nullopt}));
  for (const ConnectionName& c : {ConnectionName(), ConnectionName("VPN")}) {
    const auto stored = fake_.stored(c);
    EXPECT_EQ(stored.flags, platform::kProxyTypeDirect);
    EXPECT_EQ(stored.proxy_server, "127.0.0.1:7890");
    EXPECT_EQ(stored.bypass_list, "b1");
  }
}

TEST_F(SysproxyTest, UnsetSystemProxyNamesTheFailedStep) {
  fake_.fail(Op::ReadLan, "system call failed: no settings");
  auto s = unset_system_proxy(fake_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Sysproxy::get_system_proxy failed: system call failed: no settings");
  // The read comes first, so its failure leaves the settings untouched.
  EXPECT_THAT(fake_.writes(), IsEmpty());

  // The read has to succeed again, or the second call would never reach the failing write.
  fake_.clear_failures();
  fake_.fail(Op::Write, "system call failed: denied");
  s = unset_system_proxy(fake_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Sysproxy::set_system_proxy failed: system call failed: denied");
}

// --- engine-facing operations ---------------------------------------------------------------

TEST_F(SysproxyTest, SetProxyAnnouncesThenPointsAtTheLocalInbound) {
  fake_.add_dial_up_entry("VPN");
  ASSERT_TRUE(set_proxy(fake_, events_, 6789).ok());
  EXPECT_THAT(events_.emitted(), ElementsAre(backend_log(0, "Start set system proxy: 127.0.0.1:6789")));
  // backend_log serialises with the same JSON library, so this line pins the literal text the
  // front end receives.
  EXPECT_EQ(events_.emitted()[0].payload, R"([0,"Start set system proxy: 127.0.0.1:6789"])");
  for (const ConnectionName& c : {ConnectionName(), ConnectionName("VPN")}) {
    const auto stored = fake_.stored(c);
    EXPECT_EQ(stored.flags, 3u);
    EXPECT_EQ(stored.proxy_server, "127.0.0.1:6789");
    EXPECT_EQ(stored.bypass_list, kLocalProxyBypass);
  }
  // Guards the bypass list against a lost or doubled entry: 10 + 6 + 10 + 5 characters up to
  // "10.*;", sixteen 172 entries of 9 (144), and 7 for "<local>" make 182.
  EXPECT_EQ(kLocalProxyBypass.size(), 182u);
  EXPECT_THAT(logs(), ElementsAre(LogLine{"velmo_sing_box_lib::engine::common::sysproxy", spdlog::level::info,
                                          "Proxy set to 127.0.0.1:6789"}));
}

TEST_F(SysproxyTest, SetProxyFailureIsReturnedUnchangedWithoutReport) {
  // Refresh fails only after the start event has gone out, so that event is expected although the
  // call fails.
  fake_.fail(Op::Refresh, "system call failed: refresh refused");
  auto s = set_proxy(fake_, events_, 2080);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "system call failed: refresh refused");
  EXPECT_THAT(events_.emitted(), ElementsAre(backend_log(0, "Start set system proxy: 127.0.0.1:2080")));
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(SysproxyTest, UnsetProxyReportsSuccess) {
  // The application-level function sends no event and logs nothing, so the records checked below
  // come from unset_proxy alone.
  ASSERT_TRUE(set_local_system_proxy(fake_, 6789, "b").ok());
  events_.fail_ = true;  // a failed emit changes nothing
  ASSERT_TRUE(unset_proxy(fake_, events_).ok());
  EXPECT_THAT(events_.emitted(),
              ElementsAre(backend_log(0, "Start unset system proxy"), backend_log(0, "System proxy unset successfully")));
  EXPECT_EQ(fake_.stored(std::nullopt).flags, platform::kProxyTypeDirect);
  EXPECT_THAT(logs(), ElementsAre(LogLine{"velmo_sing_box_lib::engine::common::sysproxy", spdlog::level::info,
                                          "Proxy unset"}));
}

TEST_F(SysproxyTest, UnsetProxyFailureCarriesEveryContext) {
  fake_.fail(Op::ReadLan, "system call failed: The operation timed out (os error 12002)");
  auto s = unset_proxy(fake_, events_);
  ASSERT_FALSE(s.ok());
  // Each layer puts its own prefix in front of the text from below, so the outermost operation
  // stands first and the system's cause last.
  const std::string text =
      "clear system proxy failed: Sysproxy::get_system_proxy failed: system call failed: "
      "The operation timed out (os error 12002)";
  EXPECT_EQ(s.error(), text);
  // The start carries code 0 and the failure code 1, with the same text as the returned error.
  EXPECT_THAT(events_.emitted(), ElementsAre(backend_log(0, "Start unset system proxy"), backend_log(1, text)));
  EXPECT_THAT(fake_.writes(), IsEmpty());
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(SysproxyTest, ShutdownCleanupDependsOnTheRecordedMode) {
  struct Case {
    std::optional<ProxyMode> mode;
    bool fail;
    // Tells whether the fake is called at all, not whether clearing succeeds: the failing
    // SystemProxy case has it set too.
    bool clears;
    LogLine line;
  };
  const std::string e = "velmo_sing_box_lib::engine";
  const Case cases[] = {
      {std::nullopt, false, false,
       {e, spdlog::level::info, "Skipping system proxy cleanup on shutdown; engine mode None did not set it"}},
      {ProxyMode::TunProxy, false, false,
       {e, spdlog::level::info, "Skipping system proxy cleanup on shutdown; engine mode Some(TunProxy) did not set it"}},
      {ProxyMode::ManualProxy, false, false,
       {e, spdlog::level::info,
        "Skipping system proxy cleanup on shutdown; engine mode Some(ManualProxy) did not set it"}},
      {ProxyMode::SystemProxy, false, true, {e, spdlog::level::info, "System proxy unset during shutdown"}},
      {ProxyMode::SystemProxy, true, true,
       {e, spdlog::level::err,
        "Failed to unset system proxy during shutdown: Sysproxy::set_system_proxy failed: system call failed: x"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    // Replaces the fixture's sink so that each case sees only its own line; TearDown installs the
    // stderr sink afterwards.
    util::log::set_sinks({sink});
    FakeSystemProxy fake;
    fake.set_lan({3, "127.0.0.1:6789", "b"});
    // Failing the write and not the read lets the clean-up get as far as changing the settings.
    if (c.fail) fake.fail(Op::Write, "system call failed: x");
    cleanup_system_proxy_on_shutdown(fake, c.mode);
    EXPECT_THAT(sink->lines(), ElementsAre(c.line));
    EXPECT_EQ(!fake.calls().empty(), c.clears) << c.line.text;
    // Flags drop from 3 to 1 only when the clean-up runs and its write succeeds; a skipped or
    // failed one leaves 3.
    EXPECT_EQ(fake.stored(std::nullopt).flags, c.clears && !c.fail ? 1u : 3u) << c.line.text;
  }
}

TEST(BackendLog, PayloadIsACodeAndMessageArray) {
  EXPECT_EQ(backend_log_payload(BackendLogCode::Warning, "Failed to unset proxy: x").dump(),
            R"([2,"Failed to unset proxy: x"])");
  EXPECT_EQ(backend_log_payload(BackendLogCode::Error, "中文").dump(), "[1,\"中文\"]");
}

}  // namespace
}  // namespace tavrix::core::sysproxy
