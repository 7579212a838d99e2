/*
 * Drives the host with recording plugins in place of real ones and checks both sides of a call:
 * the answer the page gets, and whether and with what the plugin was reached. The fixture
 * registers store, http and fs on a host with the built-in permission table, and its call helper
 * sends one call and returns the answer. Permission refusals are also looked up in the captured
 * log.
 */
#include "shell/plugins/host/plugin_host.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "core/logging/app_log.hpp"
#include "support/fakes/log_capture.hpp"

namespace tavrix::shell::plugins {
namespace {

struct Answer {
  bool ok = false;
  nlohmann::json payload;
};

// A reply that records its one answer.
std::pair<BridgeReply, std::shared_ptr<std::optional<Answer>>> recorder(const std::string& command) {
  // Shared by the reply's callback and the test. It stays empty until an answer comes, which keeps
  // "not answered" apart from "answered with an error".
  auto got = std::make_shared<std::optional<Answer>>();
  BridgeReply reply(command, [got](bool ok, std::string payload) { *got = Answer{ok, nlohmann::json::parse(payload)}; });
  return {reply, got};
}

// A plugin that records what reached it and answers get, fetch and exists.
struct Recording : PluginService {
  std::vector<PluginCall> calls;
  bool handle(PluginCall& call) override {
    // Recorded before the operation is looked at, so a call that this plugin then turns down still
    // counts as having reached it.
    calls.push_back(call);
    if (call.op != "get" && call.op != "fetch" && call.op != "exists") return false;
    call.reply.ok(nlohmann::ordered_json{{"op", call.op}});
    return true;
  }
};

class PluginHostTest : public ::testing::Test {
 protected:
  // Just three plugins are registered although the table grants keys of others; such a key, like
  // plugin:updater|check, passes the check and fails at the lookup.
  PluginHostTest() : host(builtin_capability_data(), ScopeFolders{}) {
    EXPECT_TRUE(host.add("store", store).ok());
    EXPECT_TRUE(host.add("http", http).ok());
    EXPECT_TRUE(host.add("fs", fs).ok());
  }

  Answer call(const std::string& command, const std::string& window = "main", bool app_origin = true) {
    auto [reply, got] = recorder(command);
    // The recording plugins answer inside handle, so the answer must be there when dispatch
    // returns. They send nothing on the channel, hence the null one.
    host.dispatch(PageCall{command, nlohmann::json::object(), window, app_origin}, reply, nullptr);
    EXPECT_TRUE(got->has_value()) << command << " was not answered";
    return got->value_or(Answer{});
  }

  std::shared_ptr<Recording> store = std::make_shared<Recording>();
  std::shared_ptr<Recording> http = std::make_shared<Recording>();
  std::shared_ptr<Recording> fs = std::make_shared<Recording>();
  PluginHost host;
};

TEST_F(PluginHostTest, AnswersEveryCallAndRefusedCallsNeverReachThePlugin) {
  // The error texts tell the three stages apart: "not allowed" from the permission check, "not
  // found" from the service lookup, "has no operation" from a plugin that answered false.
  struct Case {
    std::string command;
    std::string window;
    bool app_origin;
    bool ok;
    std::string error;  // part of the error text
  } cases[] = {
      {"plugin:store|get", "main", true, true, ""},
      {"plugin:store|get", "sing-box-log", true, true, ""},
      {"plugin:store|get", "other", true, false, "plugin:store|get not allowed on window other"},
      {"plugin:store|get", "main", false, false, "plugin:store|get not allowed"},
      {"plugin:window|create", "main", true, false, "plugin:window|create not allowed"},
      {"plugin:fs|open", "main", true, false, "plugin:fs|open not allowed"},
      {"plugin:store|frobnicate", "main", true, false, "plugin:store|frobnicate not allowed"},
      {"plugin:window-state|filename", "main", true, false, "plugin window-state not found"},
      {"plugin:updater|check", "main", true, false, "plugin updater not found"},
      {"plugin:store|keys", "main", true, false, "plugin store has no operation keys"},
      {"plugin:store|delete", "main", true, false, "plugin store has no operation delete"},
  };
  for (const auto& c : cases) {
    // The store plugin keeps its calls across the cases, so each case is measured by the
    // difference.
    const auto before = store->calls.size();
    test::LogCapture log;
    auto got = call(c.command, c.window, c.app_origin);
    // A refusal by the permission table is in the application log.
    const auto refusals = log.matching("velmo_sing_box_lib::shell::plugins", "refused " + c.command);
    // Two forms are needed because the error may be given with its window: "plugin:store|get not
    // allowed on window other" does not end in "not allowed".
    const bool refused = c.error.ends_with("not allowed") || c.error.find("not allowed on") != std::string::npos;
    EXPECT_EQ(refusals.size(), refused ? 1u : 0u) << c.command;
    // The refusal's target and level must also pass the application's own log filter, or it would
    // be captured here yet missing from the real log.
    for (const auto& r : refusals) EXPECT_TRUE(core::logging::accepts(r.target, r.level));
    EXPECT_EQ(got.ok, c.ok) << c.command << " " << got.payload;
    if (!c.ok) {
      // Reading the payload as a string would throw if it were of another type, so the test stops
      // here instead.
      ASSERT_TRUE(got.payload.is_string()) << c.command;
      EXPECT_NE(got.payload.get<std::string>().find(c.error), std::string::npos) << got.payload;
    }
    // For plugin:store|keys the call fails but the plugin was asked, so one more call is expected;
    // for plugin:store|frobnicate the table refuses first and the count stays.
    const bool reached = c.ok || c.error.starts_with("plugin store has no operation");
    EXPECT_EQ(store->calls.size(), before + (reached && c.command.starts_with("plugin:store|") ? 1 : 0))
        << c.command << " on " << c.window;
  }
}

TEST_F(PluginHostTest, HandsThePluginItsCallWithTheScopesOfTheGrant) {
  EXPECT_TRUE(call("plugin:http|fetch").ok);
  // Guards the indexing below. The same fixture object serves just this test, so one call means
  // one record.
  ASSERT_EQ(http->calls.size(), 1u);
  const auto& fetch = http->calls[0];
  EXPECT_EQ(fetch.plugin, "http");
  EXPECT_EQ(fetch.op, "fetch");
  EXPECT_EQ(fetch.window_label, "main");
  // An address comparison: the plugin receives the host table's own scope. http has a command
  // scope and no plugin-wide one, and fs further down is the reverse.
  EXPECT_EQ(fetch.command_scope, host.table().command_scope(1));
  EXPECT_EQ(fetch.plugin_scope, nullptr);

  EXPECT_TRUE(call("plugin:fs|exists", "sing-box-log").ok);
  ASSERT_EQ(fs->calls.size(), 1u);
  EXPECT_EQ(fs->calls[0].plugin_scope, host.table().plugin_scope("fs"));
  EXPECT_EQ(fs->calls[0].command_scope, nullptr);
}

TEST_F(PluginHostTest, APluginThatThrowsAnswersAnError) {
  // "boom" is not granted, so go through a granted key of a plugin that throws on it.
  struct Throwing : PluginService {
    bool handle(PluginCall&) override { throw std::runtime_error("disk on fire"); }
  };
  // The fixture leaves "dialog" free, so this add is not refused as a duplicate.
  ASSERT_TRUE(host.add("dialog", std::make_shared<Throwing>()).ok());
  auto got = call("plugin:dialog|message");
  EXPECT_FALSE(got.ok);
  // The page gets the whole key and the exception's text, and dispatch returns normally.
  EXPECT_EQ(got.payload, "plugin:dialog|message failed: disk on fire");
}

TEST_F(PluginHostTest, RegistrationRefusesDuplicatesAndEmptyServices) {
  EXPECT_FALSE(host.add("store", std::make_shared<Recording>()).ok());
  EXPECT_FALSE(host.add("", std::make_shared<Recording>()).ok());
  EXPECT_FALSE(host.add("sql", nullptr).ok());
  // A refused duplicate leaves the first service registered, and a refused null leaves the name
  // free.
  EXPECT_TRUE(host.has("store"));
  EXPECT_FALSE(host.has("sql"));
}

}  // namespace
}  // namespace tavrix::shell::plugins
