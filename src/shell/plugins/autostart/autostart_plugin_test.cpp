/*
 * Runs the plugin against a fake autostart entry and compares the JSON text it answers with. The
 * first test takes one plugin through switching on and off, a failing switch and an unknown
 * operation; the second has no entry to work on at all.
 */
#include "shell/plugins/autostart/autostart_plugin.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_autostart.hpp"

namespace tavrix::shell::plugins {
namespace {

struct Answer {
  bool ok = false;
  std::string payload;
};

// Calls one operation and reads its answer (delivered at once by this service).
std::optional<Answer> call(AutostartPlugin& plugin, const std::string& op) {
  auto answer = std::make_shared<std::optional<Answer>>();
  PluginCall c{"autostart", op, nlohmann::json::object(), "main", nullptr, nullptr,
               BridgeReply("plugin:autostart|" + op, [answer](bool ok, std::string payload) {
                 *answer = Answer{ok, std::move(payload)};
               }),
               nullptr};
  // No value means the plugin refused the operation. The unanswered reply still delivers its error
  // when the call object goes away, but the result is already chosen by then.
  if (!plugin.handle(c)) return std::nullopt;
  return answer->value_or(Answer{false, "<unanswered>"});
}

TEST(AutostartPlugin, SwitchesTheEntryAndReportsItsState) {
  // The plugin comes to own the fake at its first operation; this plain pointer lets the test look
  // into it and stays valid while the plugin lives.
  auto* fake = new test::FakeAutostart();
  std::unique_ptr<platform::Autostart> owned(fake);
  // This can hand out the entry only once, which is enough because the plugin keeps it for later
  // operations.
  AutostartPlugin plugin([&]() -> util::Result<std::unique_ptr<platform::Autostart>> { return std::move(owned); });

  EXPECT_EQ(call(plugin, "is_enabled")->payload, "false");
  EXPECT_EQ(call(plugin, "enable")->payload, "null");
  EXPECT_EQ(call(plugin, "is_enabled")->payload, "true");
  EXPECT_EQ(*fake->written, fake->launch_command()) << "the entry starts the application with --silent";
  EXPECT_EQ(call(plugin, "disable")->payload, "null");
  EXPECT_EQ(call(plugin, "is_enabled")->payload, "false");

  fake->fail_enable = "access denied";
  const auto failed = call(plugin, "enable");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->payload, "\"access denied\"");
  EXPECT_FALSE(call(plugin, "toggle").has_value()) << "an unknown operation is left to the host";
}

TEST(AutostartPlugin, NoFacilityAnswersItsReason) {
  // A failed make leaves nothing stored, so a later operation would ask again.
  AutostartPlugin plugin([]() -> util::Result<std::unique_ptr<platform::Autostart>> {
    return util::error("no home folder");
  });
  const auto a = call(plugin, "is_enabled");
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->payload, "\"no home folder\"");
}

}  // namespace
}  // namespace tavrix::shell::plugins
