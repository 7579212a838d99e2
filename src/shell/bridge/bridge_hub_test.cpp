#include "shell/bridge/bridge_hub.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include "shell/assets/scheme_handler.hpp"
#include "shell/plugins/host/capability_data.hpp"
#include "shell/plugins/testing/plugin_call_testing.hpp"
#include "shell/plugins/host/plugin_host.hpp"

namespace tavrix::shell {
namespace {

// What BridgeObject::invoke gave back: the answer given during the call, or the future of a later one.
struct Result {
  std::optional<std::string> now;
  QFuture<QString> later;
};

Result result_of(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QString>()) return {v.toString().toStdString(), {}};
  if (v.metaType() == QMetaType::fromType<QFuture<QString>>()) return {std::nullopt, v.value<QFuture<QString>>()};
  ADD_FAILURE() << "invoke gave back a " << v.metaType().name();
  return {};
}

// The answer a finished future carries; "cancelled" when it carries none.
std::string answer_of(const QFuture<QString>& f) {
  if (!f.isFinished()) return "unfinished";
  if (f.isCanceled()) return f.resultCount() == 0 ? "cancelled" : "cancelled with a result";
  if (f.resultCount() != 1) return "finished with " + std::to_string(f.resultCount()) + " results";
  return f.result().toStdString();
}

void drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A hub with one page of the app's origin; the command handler answers "now" on the calling
// thread, "worker" from another thread, "never" not at all (its reply is dropped), keeps the reply
// of "later", and knows no other command.
class BridgeCalls : public ::testing::Test {
 protected:
  BridgeCalls() {
    plugins::plugin_testing::gui_app();
    page = hub.attach("main", [this] { return url; });
    hub.set_command_handler([this](InvokeRequest&& r, const BridgeReply& reply) {
      if (r.command == "now") {
        reply.ok(r.args.value("value", nlohmann::ordered_json(nullptr)));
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

 public:  // the cases of a table change them
  QUrl url = app_url(QStringLiteral("index.html"));
  BridgeHub hub;
  BridgeObject* page = nullptr;
  std::vector<std::thread> workers;
  std::optional<BridgeReply> held;
};

// An answer given during the call is the call's result; any other answer finishes the future the
// call gave back, exactly once.
TEST_F(BridgeCalls, AnAnswerGivenAtOnceIsTheResultOthersFinishTheFuture) {
  struct Case {
    const char* command;
    const char* args;
    const char* now;    // the result, or null when the answer comes later
    const char* later;  // the answer the future carries
  } cases[] = {
      {"now", R"({"value":{"b":1,"a":2}})", R"(1{"b":1,"a":2})", nullptr},
      {"now", "null", "1null", nullptr},
      {"unknown", "{}", R"(0"Command unknown not found")", nullptr},
      {"now", "[1]", R"(0"invalid args for command now: expected a JSON object")", nullptr},
      {"now", "", R"(0"invalid args for command now: expected a JSON object")", nullptr},
      {"plugin:fs|read", "{}", R"(0"plugin fs not found")", nullptr},
      {"plugin:fs|read", "7", R"(0"invalid args for command plugin:fs|read: expected a JSON object")", nullptr},
      {"worker", "{}", R"(1"from a worker")", nullptr},
      {"never", "{}", nullptr, R"(0"command `never` ended without an answer")"},
  };
  for (const auto& c : cases) {
    auto got = result_of(page->invoke(c.command, c.args));
    if (c.now) {
      EXPECT_EQ(got.now, c.now) << c.command << " " << c.args;
      continue;
    }
    ASSERT_FALSE(got.now) << c.command << " answered at once: " << *got.now;
    drain();
    EXPECT_EQ(answer_of(got.later), c.later) << c.command;
  }
}

TEST_F(BridgeCalls, ALaterAnswerFromAnotherThreadFinishesTheFutureOnTheGuiThread) {
  auto got = result_of(page->invoke("later", "{}"));
  ASSERT_TRUE(held.has_value());
  std::thread([reply = *held] { reply.ok(42); }).join();
  held.reset();
  EXPECT_EQ(answer_of(got.later), "unfinished");  // finished on the GUI thread, not on the worker
  drain();
  EXPECT_EQ(answer_of(got.later), "142");
}

// A later answer goes only to the document that made the call, and only while it is of the app's
// origin; otherwise the future is cancelled and carries no answer.
TEST_F(BridgeCalls, ALaterAnswerReachesOnlyTheDocumentThatCalled) {
  struct Case {
    const char* what;
    std::function<void(BridgeCalls&)> before_call, before_answer;
    const char* answer;
  } cases[] = {
      {"still there", {}, {}, "1true"},
      {"another document loaded before the call", [](BridgeCalls& t) { t.page->document_replaced(); }, {}, "1true"},
      {"another document loaded meanwhile", {}, [](BridgeCalls& t) { t.page->document_replaced(); }, "cancelled"},
      {"left the app's origin meanwhile", {},
       [](BridgeCalls& t) { t.url = QUrl(QStringLiteral("about:blank")); }, "cancelled"},
      {"window gone meanwhile", {},
       [](BridgeCalls& t) {
         delete t.page;
         t.page = nullptr;
       },
       "cancelled"},
  };
  for (const auto& c : cases) {
    url = app_url(QStringLiteral("index.html"));
    if (page == nullptr) page = hub.attach("main", [this] { return url; });
    if (c.before_call) c.before_call(*this);
    auto got = result_of(page->invoke("later", "{}"));
    ASSERT_TRUE(held.has_value()) << c.what;
    if (c.before_answer) c.before_answer(*this);
    std::thread([reply = *held] { reply.ok(true); }).join();
    held.reset();
    drain();
    EXPECT_EQ(answer_of(got.later), c.answer) << c.what;
  }
}

TEST_F(BridgeCalls, APageOfAnotherOriginGetsAnErrorAndNoCommandRuns) {
  url = QUrl(QStringLiteral("https://elsewhere.test/"));
  EXPECT_EQ(result_of(page->invoke("now", R"({"value":1})")).now, R"(0"the page's origin may not use the host bridge")");
  EXPECT_EQ(result_of(page->invoke("later", "{}")).now, R"(0"the page's origin may not use the host bridge")");
  EXPECT_FALSE(held.has_value());
}

// The web channel's side of a call, as the page's script sees it through its transport.
struct Transport : QWebChannelAbstractTransport {
  std::vector<QJsonObject> sent;
  void sendMessage(const QJsonObject& message) override { sent.push_back(message); }
  void receive(const QJsonObject& message) { Q_EMIT messageReceived(message, this); }
};

// Through the real web channel every call, answered at once or later, costs the page exactly one
// message: the call's response, carrying the answer.
TEST_F(BridgeCalls, EachCallIsAnsweredByOneResponseOfTheWebChannel) {
  QWebChannel channel;
  channel.registerObject(QStringLiteral("tavrix"), page);
  Transport transport;
  channel.connectTo(&transport);
  transport.receive({{"type", 3}, {"id", 0}});  // the script's init
  drain();
  const int method = page->metaObject()->indexOfMethod("invoke(QString,QString)");
  ASSERT_GE(method, 0);
  const auto call = [&](int id, const char* command) {
    transport.sent.clear();
    transport.receive({{"type", 6}, {"object", "tavrix"}, {"method", method}, {"args", QJsonArray{command, "{}"}}, {"id", id}});
  };
  const auto one_response = [&](int id, const char* answer) {
    drain();
    ASSERT_EQ(transport.sent.size(), 1u) << answer;
    EXPECT_EQ(transport.sent[0].value("type").toInt(), 10);
    EXPECT_EQ(transport.sent[0].value("id").toInt(), id);
    EXPECT_EQ(transport.sent[0].value("data").toString().toStdString(), answer);
  };

  call(1, "unknown");
  one_response(1, R"(0"Command unknown not found")");
  call(2, "later");
  drain();
  EXPECT_TRUE(transport.sent.empty());
  ASSERT_TRUE(held.has_value());
  std::thread([reply = *held] { reply.ok(nlohmann::ordered_json{{"a", 1}}); }).join();
  held.reset();
  one_response(2, R"(1{"a":1})");
}

// Work of the run time may end after the windows and their hub are gone (a download that is
// cancelled at exit, a reply whose last copy goes with the run time's queue): its answers,
// callbacks and events are dropped, from any thread, and nothing touches the destroyed hub. The
// calls' futures end cancelled, without an answer.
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
  std::vector<QFuture<QString>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(result_of(page->invoke("later", "{}")).later);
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
  drain();
  for (const auto& f : futures) EXPECT_EQ(answer_of(f), "cancelled");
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
