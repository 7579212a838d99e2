/*
 * Tests the event plugin together with a real bridge hub and two attached windows, "main" and a
 * log window. Calls go in through the plugin, and what each window's page would hear is recorded
 * from its bridge object's signals. That covers the path from listen to delivery, the refusal of
 * events reserved for the back end, and the rule that a window hears nothing while it shows a
 * document of another origin.
 */
#include "shell/plugins/event/event_plugin.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "shell/assets/scheme_handler.hpp"
#include "shell/plugins/testing/plugin_call_testing.hpp"

namespace tavrix::shell::plugins {
namespace {

using plugin_testing::make_call;

// What one page's bridge object sent: callback-channel messages and events.
struct Seen {
  // Messages for listeners registered through `listen`: the handler number and the parsed message.
  std::vector<std::pair<double, nlohmann::json>> channel;
  // Names of the broadcast events that reached this window, whether or not it registered a
  // listener.
  std::vector<std::string> events;
  explicit Seen(BridgeObject* page) {
    // The lambdas capture this object without a context that would disconnect them, so a Seen must
    // stay where it was built and outlive the last event sent to its page.
    QObject::connect(page, &BridgeObject::callback, [this](double id, const QString& payload) {
      channel.emplace_back(id, nlohmann::json::parse(payload.toStdString()));
    });
    QObject::connect(page, &BridgeObject::event,
                     [this](const QString& name, const QString&) { events.push_back(name.toStdString()); });
  }
};

TEST(PageEvents, TheBackEndsOwnEventsCannotBeForged) {
  // The same name can be reserved or free depending on its payload: status-changed is the back
  // end's when it carries the exit facts, and the pages' own when the payload is null. The name
  // has to match in full, so engine-state-x is free.
  struct Case {
    const char* event;
    nlohmann::ordered_json payload;
    bool reserved;
  } cases[] = {
      {"engine-state", {{"kind", "idle"}, {"epoch", 0}}, true},
      {"engine-state", nullptr, true},
      {"backend-log", nlohmann::ordered_json::array({1, "boom"}), true},
      {"deep_link_pending", nullptr, true},
      {"status-changed", {{"code", 1}, {"signal", nullptr}}, true},
      {"status-changed", nullptr, false},  // the pages' own "rebuild the tray menu"
      {"tavrix:theme-change", "dark", false},
      {"engine-state-x", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reserved_for_back_end(c.event, c.payload), c.reserved) << c.event;
}

class EventPluginTest : public ::testing::Test {
 protected:
  EventPluginTest() {
    plugin_testing::gui_app();
    // The hub gets a function rather than an address, so a test can change main_url later and the
    // hub sees the new document.
    main = hub.attach("main", [this] { return main_url; });
    log = hub.attach("sing-box-log", [] { return app_url(QStringLiteral("index.html?windowTag=sing-box-log")); });
  }
  ~EventPluginTest() override {
    // The bridge objects are deleted in the destructor's body, while the hub member still exists.
    delete main;
    delete log;
  }
  // Sends one call as the given window, checks that it was claimed and answered as expected, and
  // returns the answer: the result, or the error text when `ok` is false.
  nlohmann::json call(const std::string& op, nlohmann::json args, std::string window = "main", bool ok = true) {
    auto t = make_call("event", op, std::move(args), std::move(window));
    EXPECT_TRUE(plugin.handle(t.call));
    EXPECT_EQ(t.ok(), ok) << op << " " << t.payload();
    return t.payload();
  }

  QUrl main_url = app_url(QStringLiteral("index.html"));  // the document "main" shows
  // Declared before the plugin, which holds a reference to it: members are built in this order and
  // destroyed in reverse.
  BridgeHub hub;
  EventPlugin plugin{hub};
  BridgeObject* main;
  BridgeObject* log;
};

TEST_F(EventPluginTest, ListenersGetTheEventsOfTheirWindowUntilUnlistened) {
  Seen on_main(main), on_log(log);
  auto& main_channel = on_main.channel;
  // The listener belongs to the window that calls, here "main"; its id is needed again for the
  // unlisten below.
  const auto id = call("listen", {{"event", "tavrix:theme-change"}, {"handler", 7}, {"target", {{"kind", "Any"}}}});
  ASSERT_TRUE(id.is_number());
  call("listen", {{"event", "other"}, {"handler", 8}}, "sing-box-log");

  // Sent from the other window: a broadcast crosses windows and reaches main's listener under
  // handler number 7.
  call("emit", {{"event", "tavrix:theme-change"}, {"payload", "dark"}}, "sing-box-log");
  ASSERT_EQ(main_channel.size(), 1u);
  EXPECT_EQ(main_channel[0].first, 7);
  EXPECT_EQ(main_channel[0].second, (nlohmann::json{{"event", "tavrix:theme-change"}, {"id", id}, {"payload", "dark"}}));
  EXPECT_EQ(on_log.channel.size(), 0u);  // its listener follows another event
  EXPECT_EQ(on_log.events.size(), 1u);   // the shim's listeners of every window get the broadcast

  // Addressed to the log window, so main's count stays at 1. The next call names main through an
  // object instead of a plain label and raises it to 2.
  call("emit_to", {{"target", "sing-box-log"}, {"event", "tavrix:theme-change"}, {"payload", "light"}});
  EXPECT_EQ(main_channel.size(), 1u);
  call("emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "tavrix:theme-change"}});
  ASSERT_EQ(main_channel.size(), 2u);
  EXPECT_EQ(main_channel[1].second["payload"], nullptr);

  // After this the same broadcast no longer raises main's count.
  call("unlisten", {{"event", "tavrix:theme-change"}, {"eventId", id}});
  call("emit", {{"event", "tavrix:theme-change"}, {"payload", "dark"}});
  EXPECT_EQ(main_channel.size(), 2u);
}

TEST_F(EventPluginTest, RefusesForgedAndMalformedEvents) {
  Seen on_main(main);
  // Each row gives a fragment the error must contain: the full refusal for reserved names, just
  // the key for a missing argument.
  struct Case {
    const char* op;
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {"emit", {{"event", "engine-state"}, {"payload", {{"kind", "running"}}}}, "event engine-state is sent by the application only"},
      {"emit", {{"event", "deep_link_pending"}}, "event deep_link_pending is sent by the application only"},
      {"emit_to", {{"target", "main"}, {"event", "backend-log"}, {"payload", {0, "x"}}}, "event backend-log is sent by the application only"},
      {"emit", {{"event", "status-changed"}, {"payload", {{"code", 0}}}}, "event status-changed is sent by the application only"},
      {"emit", {{"event", "bad name!"}}, "invalid event name"},
      {"emit", {{"payload", 1}}, "`event`"},
      {"emit_to", {{"event", "x"}}, "`target`"},
      {"listen", {{"event", "x"}}, "`handler`"},
  };
  for (const auto& c : cases) {
    auto err = call(c.op, c.args, "main", false);
    ASSERT_TRUE(err.is_string());
    EXPECT_NE(err.get<std::string>().find(c.error), std::string::npos) << err;
  }
  // None of the refused calls may have reached the page, not even as a broadcast.
  EXPECT_TRUE(on_main.events.empty());
  // The counterpart to the refused status-changed above: with a null payload the pages may send
  // it.
  call("emit", {{"event", "status-changed"}, {"payload", nullptr}});
  EXPECT_EQ(on_main.events, std::vector<std::string>{"status-changed"});
}

TEST_F(EventPluginTest, OnlyADocumentOfTheAppsOriginHearsTheWindowsEventsAndAnswers) {
  Seen on_main(main), on_log(log);
  // With the page on its own origin, one emit is heard on both paths; these counts of 1 are the
  // baseline for the loop.
  call("listen", {{"event", "e2e"}, {"handler", 3}});
  call("emit", {{"event", "e2e"}, {"payload", 1}}, "sing-box-log");
  ASSERT_EQ(on_main.events.size(), 1u);
  ASSERT_EQ(on_main.channel.size(), 1u);

  // The window now shows another document (about:blank keeps the window's channel transport).
  for (const char* other : {"about:blank", "https://example.com/", "tavrix://elsewhere/index.html"}) {
    // The last address shares the app's scheme but not its host, so a check of the scheme alone
    // would fail here.
    main_url = QUrl(QString::fromLatin1(other));
    call("emit", {{"event", "e2e"}, {"payload", 2}}, "sing-box-log");
    hub.emit("engine-state", {{"kind", "idle"}, {"epoch", 1}});
    // Covers the third way to a page, an answer sent straight to a callback channel, next to the
    // page's event and the back end's event.
    hub.channel_sender(*main)(3, {{"secret", true}});
    QCoreApplication::processEvents();
    EXPECT_EQ(on_main.events.size(), 1u) << other;
    EXPECT_EQ(on_main.channel.size(), 1u) << other;
  }
  // The other window, on the app's origin, heard everything.
  EXPECT_EQ(on_log.events, (std::vector<std::string>{"e2e", "e2e", "engine-state", "e2e", "engine-state", "e2e",
                                                     "engine-state"}));
}

}  // namespace
}  // namespace tavrix::shell::plugins
