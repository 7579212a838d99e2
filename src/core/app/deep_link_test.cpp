/*
 * Follows a deep link from raw URL text to a link waiting in the application data. The parser is
 * run over a table of URLs, the listener with recorded events and captured log lines, and the
 * hand-over from a second start with callbacks that collect what they get. Listener tests use a
 * fresh fixture for each test or table row, so no link or window count carries over. Taking a
 * pending link removes it, which is why the order of the takes matters.
 */
#include "core/app/deep_link.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"

namespace tavrix::core {
namespace {

// One row of the parser table. An empty `expected` means the URL is rejected, which differs from
// an accepted link whose data is the empty string.
struct ParseCase {
  const char* name;
  std::string url;
  std::optional<PendingDeepLink> expected;
};

// The form rules depend on order. In `a+b%2Bc` the plus becomes a space before the escape is
// decoded, giving "a b+c"; the other way round both would end as spaces. Names are decoded before
// they are compared, so `d%61ta` counts as data. `apply=1+` decodes to "1 " and is therefore not
// "1". A lone byte FF is not UTF-8 and turns into the three bytes of U+FFFD.
TEST(DeepLink, ParseFollowsTheSchemeHostAndFormRules) {
  const std::string s = "velmo-networktools://";
  const std::vector<ParseCase> cases = {
      {"data and apply", s + "config?data=abc&apply=1", PendingDeepLink{"abc", true}},
      {"apply absent", s + "config?data=abc", PendingDeepLink{"abc", false}},
      {"apply=true", s + "config?data=abc&apply=true", PendingDeepLink{"abc", false}},
      {"apply=01", s + "config?data=abc&apply=01", PendingDeepLink{"abc", false}},
      {"apply with trailing space", s + "config?data=abc&apply=1+", PendingDeepLink{"abc", false}},
      {"apply empty", s + "config?data=abc&apply", PendingDeepLink{"abc", false}},
      {"last data wins", s + "config?data=a&data=b", PendingDeepLink{"b", false}},
      {"last apply wins", s + "config?apply=1&data=x&apply=0", PendingDeepLink{"x", false}},
      {"plus is space, escaped plus is plus", s + "config?data=a+b%2Bc", PendingDeepLink{"a b+c", false}},
      {"empty pieces skipped, escaped name", s + "config?&&d%61ta=z&", PendingDeepLink{"z", false}},
      {"data without '=' is empty", s + "config?data&apply=1", PendingDeepLink{"", true}},
      {"value keeps later '='", s + "config?data=a=b", PendingDeepLink{"a=b", false}},
      {"invalid UTF-8 replaced", s + "config?data=%FFok", PendingDeepLink{"\xEF\xBF\xBDok", false}},
      {"stray percent kept", s + "config?data=50%", PendingDeepLink{"50%", false}},
      {"raw space in query", s + "config?data=a b", PendingDeepLink{"a b", false}},
      {"no data", s + "config?apply=1", std::nullopt},
      {"no query", s + "config", std::nullopt},
      {"empty data accepted", s + "config?data=", PendingDeepLink{"", false}},
      {"other host", s + "other?data=abc", std::nullopt},
      {"host in capitals", s + "CONFIG?data=abc", std::nullopt},
      {"host escaped", s + "%63onfig?data=abc", std::nullopt},
      {"no host", "velmo-networktools:config?data=abc", std::nullopt},
      {"empty host", "velmo-networktools:///config?data=abc", std::nullopt},
      {"other scheme", "https://config?data=abc", std::nullopt},
      {"scheme in capitals", "VELMO-NetworkTools://config?data=abc", PendingDeepLink{"abc", false}},
      {"path, port, user and fragment ignored", s + "u:p@config:99/any/path?data=abc#frag",
       PendingDeepLink{"abc", false}},
      {"data in the fragment only", s + "config#?data=abc", std::nullopt},
      {"surrounding blanks trimmed", "  " + s + "config?data=abc\n", PendingDeepLink{"abc", false}},
      {"not a URL", "config?data=abc", std::nullopt},
      {"space in the scheme", "velmo networktools://config?data=abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_deep_link_url(c.url), c.expected) << c.name << ": " << c.url;
  }
}

// Holds what the listener reads or changes. `shown` adds up over all runs on the same object,
// while run() passes on the listener's own answer.
struct Handled {
  AppData app_data;
  test::RecordingEvents events;
  int shown = 0;
  bool run(const std::string& payload) {
    return handle_deep_link(payload, app_data, events, [this] { ++shown; });
  }
};

TEST(DeepLink, HandleStoresAnnouncesAndKeepsDataOutOfTheLog) {
  test::LogCapture log;
  Handled h;
  // The second URL is valid, so the list as a whole is accepted, but only the first one is used.
  EXPECT_TRUE(h.run(R"(["velmo-networktools://config?data=secret-sub&apply=1","https://ignored"])"));
  EXPECT_EQ(h.shown, 1);
  ASSERT_EQ(h.events.payloads(kDeepLinkPendingEvent).size(), 1u);
  // The event carries nothing of the link; the link itself has to be taken from `app_data`.
  EXPECT_TRUE(h.events.payloads(kDeepLinkPendingEvent)[0].is_null());
  EXPECT_EQ(h.app_data.take_pending_deep_link(), (PendingDeepLink{"secret-sub", true}));

  EXPECT_EQ(log.matching(kSetupLogTarget, "Received deep link: ").size(), 1u);
  const auto data_line = log.matching(kSetupLogTarget, "Received config data: ");
  ASSERT_EQ(data_line.size(), 1u);
  // The length 10 is that of "secret-sub": six letters, a hyphen and three letters.
  EXPECT_EQ(data_line[0].message, "Received config data: data-len=10 apply=true");
  // Goes through all captured records, so the line for the received link must not show the data in
  // its URL either.
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("secret-sub"), std::string::npos) << r.message;
}

// Both links arrive before either is taken. Each gets its own event, they come out oldest first,
// and a third take finds nothing.
TEST(DeepLink, HandleTwoLinksLeavesBothWaitingOnceInOrder) {
  Handled h;
  EXPECT_TRUE(h.run(R"(["velmo-networktools://config?data=first"])"));
  EXPECT_TRUE(h.run(R"(["velmo-networktools://config?data=second&apply=1"])"));
  EXPECT_EQ(h.events.payloads(kDeepLinkPendingEvent).size(), 2u);
  EXPECT_EQ(h.app_data.take_pending_deep_link(), (PendingDeepLink{"first", false}));
  EXPECT_EQ(h.app_data.take_pending_deep_link(), (PendingDeepLink{"second", true}));
  EXPECT_EQ(h.app_data.take_pending_deep_link(), std::nullopt);
}

TEST(DeepLink, HandleIgnoresBadPayloadsAndRejectedLinks) {
  struct Case {
    const char* payload;
    int shown;  // the window comes forward once the payload is a list of valid URLs
    bool logs_received;
  };
  // One bad entry spoils the whole list, even behind a good link. In a list of valid URLs the
  // first alone decides, so a link in second place is not found. The empty list counts as valid:
  // the window is shown and one line is logged.
  const std::vector<Case> cases = {
      {"not json", 0, false},
      {R"("velmo-networktools://config?data=a")", 0, false},
      {R"([1])", 0, false},
      {R"(["velmo-networktools://config?data=a", "bad url://x"])", 0, false},
      {R"(["foo bar://config?data=a"])", 0, false},
      {R"([])", 1, true},
      {R"(["velmo-networktools://other?data=a"])", 1, true},
      {R"(["https://example.test/","velmo-networktools://config?data=a"])", 1, true},
  };
  // The log capture and the fixture are new for each row because the counts below are totals.
  for (const auto& c : cases) {
    test::LogCapture log;
    Handled h;
    EXPECT_FALSE(h.run(c.payload)) << c.payload;
    EXPECT_EQ(h.shown, c.shown) << c.payload;
    EXPECT_TRUE(h.events.sent().empty()) << c.payload;
    EXPECT_EQ(h.app_data.take_pending_deep_link(), std::nullopt) << c.payload;
    const auto records = log.records();
    EXPECT_EQ(records.size(), c.logs_received ? 1u : 0u) << c.payload;
  }
}

// The result tells whether the link was stored, not whether a window heard of it. A failed event
// therefore costs an error line, and the link can still be taken.
TEST(DeepLink, HandleKeepsTheLinkWhenTheAnnouncementFails) {
  test::LogCapture log;
  Handled h;
  h.events.fail_with("no window");
  EXPECT_TRUE(h.run(R"(["velmo-networktools://config?data=x"])"));
  const auto err = log.matching(kSetupLogTarget, "Failed to emit deep_link_pending signal: ");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, spdlog::level::err);
  EXPECT_EQ(err[0].message, "Failed to emit deep_link_pending signal: no window");
  EXPECT_EQ(h.app_data.take_pending_deep_link(), (PendingDeepLink{"x", false}));
}

TEST(DeepLink, SecondInstanceForwardsOnlyTheFirstLinkAndAlwaysFocuses) {
  const std::string link = "velmo-networktools://config?data=abc&apply=1";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The payloads `open_url` is expected to get, each a JSON array of one text; empty means it is
    // not called.
    std::vector<std::string> forwarded;
  };
  const std::vector<Case> cases = {
      {"link after --silent", {"C:\\app.exe", "--silent", link, "other://x"}, {nlohmann::json::array({link}).dump()}},
      {"no link", {"C:\\app.exe", "--silent"}, {}},
      {"program path is skipped", {"velmo-networktools://config?data=p"}, {}},
      {"empty list", {}, {}},
      {"invalid URL forwarded unchanged", {"app", "bad url://x"}, {R"(["bad url://x"])"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> forwarded;
    int focused = 0;
    on_second_instance(
        c.args, "/cwd", [&](const std::string& p) { forwarded.push_back(p); }, [&] { ++focused; });
    EXPECT_EQ(forwarded, c.forwarded) << c.name;
    // Exactly one call, also when there is no link or no argument at all.
    EXPECT_EQ(focused, 1) << c.name;
  }
}

// The hand-over looks only for "://", so this text with a space in its scheme gets through, and
// the listener is what drops it. The window still comes forward through the hand-over's own
// callback, which is why `focused` is 1 while `shown` stays 0.
TEST(DeepLink, ForwardedInvalidLinkIsDroppedWithoutALogLine) {
  test::LogCapture log;
  Handled h;
  int focused = 0;
  on_second_instance(
      {"app", "bad url://config?data=a"}, "", [&](const std::string& p) { h.run(p); }, [&] { ++focused; });
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(h.shown, 0);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(h.app_data.take_pending_deep_link(), std::nullopt);
}

}  // namespace
}  // namespace tavrix::core
