#include "shell/bridge/bridge_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "shell/assets/scheme_handler.hpp"
#include "shell/plugins/host/capability_data.hpp"
#include "shell/plugins/testing/plugin_call_testing.hpp"
#include "shell/plugins/host/plugin_host.hpp"

namespace tavrix::shell {
namespace {

struct Reply {
  double call_id;
  bool ok;
  std::string payload;
};

// A hub with one page of the app's origin; the command handler answers "now" on the calling
// thread, "worker" from another thread, "never" not at all (its reply is dropped), and knows no
// other command.
class BridgeCalls : public ::testing::Test {
 protected:
  BridgeCalls() {
    plugins::plugin_testing::gui_app();
    page = hub.attach("main", [this] { return url; });
    QObject::connect(page, &BridgeObject::reply, [this](double id, bool ok, const QString& payload) {
      replies.push_back({id, ok, payload.toStdString()});
    });
    hub.set_command_handler([this](InvokeRequest&& r, const BridgeReply& reply) {
      if (r.command == "now") {
        reply.ok(r.args.value("value", nlohmann::json(nullptr)));
      } else if (r.command == "worker") {
        workers.emplace_back([reply] { reply.ok("from a worker"); });
        workers.back().join();  // answered before the call returns, but not on the GUI thread
      } else if (r.command == "later") {
        held = reply;
      } else if (r.command != "never") {
        return false;
      }
      return true;
    });
  }
  ~BridgeCalls() override { delete page; }

  void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  QUrl url = app_url(QStringLiteral("index.html"));
  BridgeHub hub;
  BridgeObject* page = nullptr;
  std::vector<Reply> replies;
  std::vector<std::thread> workers;
  std::optional<BridgeReply> held;
};

// An answer given during the call is the call's result and is not sent again as a reply; any
// other answer comes as exactly one reply.
TEST_F(BridgeCalls, AnAnswerGivenAtOnceIsTheResultOthersFollowAsOneReply) {
  struct Case {
    const char* command;
    const char* args;
    const char* result;
    std::optional<bool> reply_ok;
    const char* reply_payload;
  } cases[] = {
      {"now", R"({"value":{"a":1}})", R"(1{"a":1})", std::nullopt, ""},
      {"now", "null", "1null", std::nullopt, ""},
      {"unknown", "{}", R"(0"Command unknown not found")", std::nullopt, ""},
      {"now", "[1]", R"(0"invalid args for command now: expected a JSON object")", std::nullopt, ""},
      {"plugin:fs|read", "{}", R"(0"plugin fs not found")", std::nullopt, ""},
      {"worker", "{}", R"(1"from a worker")", std::nullopt, ""},
      {"never", "{}", "", false, R"("command `never` ended without an answer")"},
  };
  double id = 1;
  for (const auto& c : cases) {
    replies.clear();
    EXPECT_EQ(page->invoke(id, c.command, c.args).toStdString(), c.result) << c.command << " " << c.args;
    drain();
    if (c.reply_ok) {
      ASSERT_EQ(replies.size(), 1u) << c.command;
      EXPECT_EQ(replies[0].call_id, id);
      EXPECT_EQ(replies[0].ok, *c.reply_ok);
      EXPECT_EQ(replies[0].payload, c.reply_payload);
    } else {
      EXPECT_TRUE(replies.empty()) << c.command;
    }
    id += 1;
  }
}

TEST_F(BridgeCalls, ALaterAnswerFromAnotherThreadArrivesAsAReply) {
  EXPECT_EQ(page->invoke(7, "later", "{}"), QString());
  ASSERT_TRUE(held.has_value());
  std::thread([reply = *held] { reply.ok(42); }).join();
  held.reset();
  EXPECT_TRUE(replies.empty());  // delivered on the GUI thread, not on the worker
  drain();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].call_id, 7);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].payload, "42");
}

TEST_F(BridgeCalls, APageOfAnotherOriginGetsAnErrorAndNoCommandRuns) {
  url = QUrl(QStringLiteral("https://elsewhere.test/"));
  EXPECT_EQ(page->invoke(1, "now", R"({"value":1})").toStdString(), R"(0"the page's origin may not use the host bridge")");
  EXPECT_EQ(page->invoke(2, "later", "{}").toStdString(), R"(0"the page's origin may not use the host bridge")");
  EXPECT_FALSE(held.has_value());
  drain();
  EXPECT_TRUE(replies.empty());
}

// Work of the run time may end after the windows and their hub are gone (a download that is
// cancelled at exit, a reply whose last copy goes with the run time's queue): its answers,
// callbacks and events are dropped, from any thread, and nothing touches the destroyed hub.
TEST(BridgeHubLifetime, NothingReachesAHubThatIsGone) {
  plugins::plugin_testing::gui_app();
  auto hub = std::make_unique<BridgeHub>();
  const QUrl url = app_url(QStringLiteral("index.html"));
  BridgeObject* page = hub->attach("main", [url] { return url; });
  std::vector<BridgeReply> held;
  hub->set_command_handler([&held](InvokeRequest&&, const BridgeReply& reply) {
    held.push_back(reply);
    return true;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page->invoke(i, "later", "{}"), QString());
  ASSERT_EQ(held.size(), 3u);
  auto send = hub->channel_sender(*page);
  delete page;
  hub.reset();
  // Answered from another thread, answered by dropping the last copy, and a callback after the
  // hub went.
  std::thread([reply = held[0], send] {
    reply.ok(1);
    send(5, nlohmann::ordered_json{{"event", "Progress"}});
  }).join();
  std::thread([moved = std::move(held[1])] {}).join();
  held.clear();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  SUCCEED();
}

// What a page made belongs to its window: when the window (and with it its page and bridge) is
// destroyed, the plugins hear of it as of a reload and its resources go; another window's stay.
// A window made again under the same label before the old one is gone keeps what its new page
// makes.
TEST(BridgeWindows, ADestroyedWindowsPageIsResetInThePlugins) {
  plugins::plugin_testing::gui_app();
  struct Resets : plugins::PluginService {
    std::vector<std::string> labels;
    bool handle(plugins::PluginCall&) override { return false; }
    void page_reset(const std::string& label) override { labels.push_back(label); }
  };
  auto resets = std::make_shared<Resets>();
  plugins::PluginHost host(plugins::builtin_capability_data(), plugins::ScopeFolders{});
  ASSERT_TRUE(host.add("http", resets).ok());
  BridgeHub hub;
  hub.set_plugin_host(&host);
  const auto at = [] { return app_url(QStringLiteral("index.html")); };
  auto* main = hub.attach("main", at);
  auto* log = hub.attach("sing-box-log", at);
  const auto mains = host.resources().add(std::make_shared<int>(1), "main");
  const auto logs = host.resources().add(std::make_shared<int>(2), "sing-box-log");

  delete log;
  EXPECT_EQ(resets->labels, std::vector<std::string>{"sing-box-log"});
  EXPECT_EQ(host.resources().get<int>(logs), nullptr);
  EXPECT_NE(host.resources().get<int>(mains), nullptr);

  // The log window opened again while the old one waits for its deletion.
  auto* old_log = hub.attach("sing-box-log", at);
  auto* new_log = hub.attach("sing-box-log", at);
  const auto fresh = host.resources().add(std::make_shared<int>(3), "sing-box-log");
  delete old_log;
  EXPECT_EQ(resets->labels.size(), 1u);
  EXPECT_NE(host.resources().get<int>(fresh), nullptr);

  delete new_log;
  delete main;
  EXPECT_EQ(resets->labels, (std::vector<std::string>{"sing-box-log", "sing-box-log", "main"}));
  EXPECT_EQ(host.resources().size(), 0u);
  hub.set_plugin_host(nullptr);
}

}  // namespace
}  // namespace tavrix::shell
