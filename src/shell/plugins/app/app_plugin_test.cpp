/*
 * Drives the plugin through calls made by the test helper, with a hand-filled context in place of
 * the built-in one. It covers the plain identity answers, the icon handed out as a resource, a
 * damaged icon and an operation the plugin does not know.
 */
#include "shell/plugins/app/app_plugin.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/image/image_resource.hpp"
#include "shell/plugins/testing/plugin_call_testing.hpp"

namespace tavrix::shell::plugins {
namespace {

using plugin_testing::make_call;

TEST(AppPlugin, IdentityAndTheDefaultIconAsAnImageResource) {
  Context context;
  context.config.product_name = "Tavrix";
  context.config.version_text = "1.4.43";
  context.config.identifier = "io.example.tavrix";
  context.default_icon.width = 2;
  context.default_icon.height = 1;
  // Two pixels of four bytes each, matching the 2 x 1 size: opaque red, then half-transparent
  // blue.
  context.default_icon.rgba = {255, 0, 0, 255, 0, 0, 255, 128};
  ResourceTable resources;
  AppPlugin plugin(context, resources);
  for (const auto& [op, answer] : std::map<std::string, nlohmann::json>{
           {"name", "Tavrix"}, {"version", "1.4.43"}, {"identifier", "io.example.tavrix"},
           {"supports_multiple_windows", true}}) {
    auto t = make_call("app", op);
    ASSERT_TRUE(plugin.handle(t.call)) << op;
    EXPECT_EQ(t.payload(), answer) << op;
  }

  auto first = make_call("app", "default_window_icon");
  auto second = make_call("app", "default_window_icon");
  plugin.handle(first.call);
  plugin.handle(second.call);
  // The answer is the resource's number, not the image itself; two calls must give different
  // numbers.
  ASSERT_TRUE(first.payload().is_number_unsigned()) << first.payload();
  EXPECT_NE(first.payload(), second.payload());
  auto image = resources.get<ImageResource>(first.payload().get<ResourceTable::Rid>());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->rgba, context.default_icon.rgba);

  // The plugin holds the context by reference, so it sees this change: 7 bytes are left where 2 x
  // 1 pixels need 8.
  context.default_icon.rgba.pop_back();  // a broken icon is an error, not an empty image
  auto broken = make_call("app", "default_window_icon");
  plugin.handle(broken.call);
  EXPECT_FALSE(broken.ok());

  auto listener = make_call("app", "register_listener");
  EXPECT_FALSE(plugin.handle(listener.call));
}

}  // namespace
}  // namespace tavrix::shell::plugins
