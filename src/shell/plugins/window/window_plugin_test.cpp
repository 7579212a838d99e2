/*
 * Calls WindowPlugin directly on two plain widgets, without any web page. The fixture's lookup
 * maps the labels "main" and "sing-box-log" to a fixed-size hidden window and a resizable shown
 * one, so most queries have a known answer. The call helper builds a request, checks that it was
 * handled and answered before handle() returned, and hands back the result. The tests cover
 * choosing the window, changing its state, and the monitor and window lists.
 */
#include "shell/plugins/window/window_plugin.hpp"

#include <QWidget>

#include <gtest/gtest.h>

#include "shell/plugins/testing/plugin_call_testing.hpp"

namespace tavrix::shell::plugins {
namespace {

using plugin_testing::make_call;

class WindowPluginTest : public ::testing::Test {
 protected:
  WindowPluginTest() {
    main.setWindowTitle("Tavrix");
    // No maximize, frameless or stay-on-top hint is set, which the is_maximizable, is_decorated
    // and is_always_on_top rows below rely on.
    main.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Makes the minimum and maximum size equal, which is what the plugin reads as not resizable.
    main.setFixedSize(371, 600);
    log.setWindowTitle("Log");
    log.resize(800, 600);
    log.show();
  }
  plugin_testing::TestCall call(const std::string& op, nlohmann::json args = nlohmann::json::object(),
                                std::string window = "main") {
    auto t = make_call("window", op, std::move(args), std::move(window));
    EXPECT_TRUE(plugin.handle(t.call)) << op;
    EXPECT_TRUE(t.answered()) << op;
    return t;
  }

  QCoreApplication& app = plugin_testing::gui_app();  // before any widget
  QWidget main, log;
  // A null result for other labels leads to the "window not found" error.
  WindowPlugin plugin{[this](const QString& label) -> QWidget* {
    if (label == "main") return &main;
    if (label == "sing-box-log") return &log;
    return nullptr;
  }};
};

TEST_F(WindowPluginTest, QueriesActOnTheCallingWindowOrTheNamedOne) {
  struct Case {
    const char* op;
    nlohmann::json args;
    std::string window;
    nlohmann::json answer;
  } cases[] = {
      {"title", {}, "main", "Tavrix"},
      {"title", {}, "sing-box-log", "Log"},
      {"title", {{"label", "sing-box-log"}}, "main", "Log"},
      {"is_visible", {}, "main", false},
      {"is_visible", {}, "sing-box-log", true},
      {"is_resizable", {}, "main", false},
      {"is_resizable", {}, "sing-box-log", true},
      {"is_maximizable", {}, "main", false},
      {"is_minimizable", {}, "main", true},
      {"is_closable", {}, "main", true},
      {"is_decorated", {}, "main", true},
      {"is_always_on_top", {}, "main", false},
      {"is_fullscreen", {}, "main", false},
      {"is_minimized", {}, "main", false},
      {"is_enabled", {}, "main", true},
      {"inner_size", {}, "main", {{"width", 371}, {"height", 600}}},
  };
  // The inner_size row expects unscaled numbers, so it holds at a device pixel ratio of 1; at 1.5
  // the plugin would answer 557 by 900.
  for (const auto& c : cases) {
    // A row with {} holds a JSON null, which is replaced by an empty object so that the plugin
    // gets arguments it can search.
    auto t = call(c.op, c.args.is_null() ? nlohmann::json::object() : c.args, c.window);
    EXPECT_TRUE(t.ok()) << c.op << " " << t.payload();
    EXPECT_EQ(t.payload(), c.answer) << c.op << " on " << c.window;
  }
  auto missing = call("title", {{"label", "other"}});
  EXPECT_EQ(missing.error(), "window not found: other");
  // set_size is not among the plugin's operations. The call helper is bypassed because it expects
  // handle() to return true.
  auto unknown = make_call("window", "set_size", {{"label", "main"}});
  EXPECT_FALSE(plugin.handle(unknown.call));
}

TEST_F(WindowPluginTest, ShowHideFocusThemeAndMaximize) {
  EXPECT_TRUE(call("show").ok());
  EXPECT_TRUE(main.isVisible());
  // Called from the log window but naming main: the label argument wins over the calling window.
  EXPECT_TRUE(call("hide", {{"label", "main"}}, "sing-box-log").ok());
  EXPECT_FALSE(main.isVisible());
  EXPECT_TRUE(call("set_focus", {}, "sing-box-log").ok());

  EXPECT_TRUE(call("set_theme", {{"label", "main"}, {"value", "dark"}}).ok());
  EXPECT_EQ(call("theme").payload(), "dark");
  EXPECT_EQ(plugin.theme_of("main"), "dark");
  EXPECT_TRUE(call("set_theme", {{"label", "main"}, {"value", nullptr}}).ok());
  EXPECT_EQ(plugin.theme_of("main"), std::nullopt);
  // With the choice cleared the answer comes from the desktop palette, which differs between
  // machines, so either theme is accepted.
  const auto system = call("theme").payload();
  EXPECT_TRUE(system == "light" || system == "dark") << system;
  EXPECT_FALSE(call("set_theme", {{"value", "blue"}}).ok());

  // The fixed main window cannot be maximised; the log window toggles.
  EXPECT_EQ(call("internal_toggle_maximize").error(), "window main cannot be maximized");
  // Qt hides a window when its flags change, hence the show() that follows. Without the added hint
  // the toggle could be refused as it was for main.
  log.setWindowFlags(log.windowFlags() | Qt::WindowMaximizeButtonHint);
  log.show();
  // The first call maximizes the window and the second, finding it maximized, restores it.
  EXPECT_TRUE(call("internal_toggle_maximize", {}, "sing-box-log").ok());
  EXPECT_TRUE(log.isMaximized());
  EXPECT_TRUE(call("internal_toggle_maximize", {}, "sing-box-log").ok());
  EXPECT_FALSE(log.isMaximized());
}

TEST_F(WindowPluginTest, MonitorsAndWindowLists) {
  auto primary = call("primary_monitor");
  // A null answer would mean there is no primary screen, so stop before looking for keys.
  ASSERT_TRUE(primary.payload().is_object()) << primary.payload();
  EXPECT_TRUE(primary.payload().contains("size"));
  EXPECT_TRUE(primary.payload().contains("scaleFactor"));
  EXPECT_GE(call("available_monitors").payload().size(), 1u);
  EXPECT_TRUE(call("get_all_windows").payload().is_array());  // plain widgets are not app windows
}

}  // namespace
}  // namespace tavrix::shell::plugins
