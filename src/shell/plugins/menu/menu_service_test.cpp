/*
 * Drives the menu plugin through the calls a page would make and checks the JSON answers together
 * with the Qt menus and actions behind them. Tests make a menu with `new`, take its resource id
 * from the first element of the answer, reach its entries through `items` or `get`, and resolve
 * those references to nodes to look at the QAction or QMenu. Clicks are simulated by triggering
 * the action; page channel sends collect in `driver.sent` and application handler calls in
 * `handled`. Both logs keep growing until cleared, so a test empties them before a click it wants
 * to judge alone.
 */
#include "shell/plugins/menu/menu_service.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QWidget>

#include "shell/plugins/image/image_resource.hpp"
#include "shell/plugins/testing/menu_test_support.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;

// The tray menu the main page builds: plain items, a check item, a submenu and handlers on the
// items that act in the page.
json tray_menu_options() {
  // The tests rely on these positions: 0 plain, 1 check, 3 submenu, 4 separator. No entry names
  // its kind; the service picks it from the keys, so `checked` gives a Check, `items` a Submenu
  // and `item` a Predefined. The handler numbers are page channels, left out on some entries so
  // that clicks without a channel of their own are covered too.
  return {{"items",
           json::array({{{"id", "show"}, {"text", "Dashboard"}},
                        {{"id", "enable"}, {"text", "Enable Proxy"}, {"checked", false}, {"enabled", true}, {"handler", 11}},
                        {{"id", "copy_proxy"}, {"text", "Copy Env"}, {"handler", 12}},
                        {{"id", "developer_menu"},
                         {"text", "Developer"},
                         {"items", json::array({{{"id", "devtools"}, {"text", "Web Devtools"}, {"handler", 13}},
                                                {{"id", "open_log_dir"}, {"text", "Log Directory"}}})}},
                        {{"item", "Separator"}},
                        {{"id", "quit"}, {"text", "Quit"}}})}};
}

// Turns separators into "---" so one list comparison covers both order and kind. A submenu
// contributes only its title; its entries need a second call on its own menu.
std::vector<std::string> action_texts(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
  return out;
}

// Each test gets a new fixture, so resource ids, generated item ids and both logs start afresh.
class MenuServiceTest : public ::testing::Test {
 protected:
  // Declared before `menus`, which keeps a reference to it: members are destroyed in reverse
  // order, so the table outlives the service.
  ResourceTable resources;
  // The lookup takes the address of `window` when called, as that member is constructed after the
  // service. Labels other than "main" give null.
  MenuService menus{resources, [this](const std::string& label) { return label == "main" ? &window : nullptr; }};
  test::PluginDriver driver{"menu"};
  QWidget window;
  std::vector<std::string> handled;

  void SetUp() override {
    menus.set_item_handler([this](const std::string& id) { handled.push_back(id); });
  }

  // Unwraps the result without a check, so pass only references that must resolve, either a bare
  // id or [rid, kind]. Expected failures go through `driver.call` instead.
  std::shared_ptr<MenuNode> node(const json& ref) { return *menu_node_of(resources, ref); }
  // A null handler leaves the key out of the arguments altogether. The answer is an array:
  // resource id first, item id second.
  json new_menu(json options, json handler = nullptr) {
    json args = {{"kind", "Menu"}, {"options", std::move(options)}};
    if (!handler.is_null()) args["handler"] = handler;
    return driver.ok(menus, "new", args);
  }
  // `get` also finds items inside submenus, so the top menu's id is enough for "devtools". The id
  // must exist, since an unknown one answers null and gives no node.
  QAction* action_of(const json& menu_rid, const std::string& id) {
    auto ref = driver.ok(menus, "get", {{"rid", menu_rid}, {"kind", "Menu"}, {"id", id}});
    return node(ref)->action();
  }
};

TEST_F(MenuServiceTest, BuildsCheckItemsSubmenusAndSeparatorsWithTheirIds) {
  auto made = new_menu(tray_menu_options());
  ASSERT_TRUE(made.is_array());
  // The options give the menu no id of its own, so the service generates one, and this is the
  // first from a new service.
  EXPECT_EQ(made[1], "menu-item-1");
  auto menu = node(made[0]);
  ASSERT_EQ(menu->kind(), MenuKind::Menu);
  EXPECT_EQ(action_texts(*menu->menu()),
            (std::vector<std::string>{"Dashboard", "Enable Proxy", "Copy Env", "Developer", "---", "Quit"}));

  // Lists direct children only: six here, although Developer holds two more.
  auto items = driver.ok(menus, "items", {{"rid", made[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 6u);
  std::vector<std::string> kinds;
  for (const auto& ref : items) kinds.push_back(ref[1]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"MenuItem", "Check", "MenuItem", "Submenu", "Predefined", "MenuItem"}));
  // Every item is a resource of its own: ids of the page's items, kinds checked on each call.
  EXPECT_EQ(driver.ok(menus, "text", {{"rid", items[3][0]}, {"kind", "Submenu"}}), "Developer");
  EXPECT_EQ(driver.ok(menus, "is_checked", {{"rid", items[1][0]}, {"kind", "Check"}}), false);
  EXPECT_TRUE(node(items[1])->action()->isCheckable());

  auto devtools = driver.ok(menus, "get", {{"rid", made[0]}, {"kind", "Menu"}, {"id", "devtools"}});
  EXPECT_EQ(devtools[1], "MenuItem");
  EXPECT_EQ(driver.ok(menus, "text", {{"rid", devtools[0]}, {"kind", "MenuItem"}}), "Web Devtools");
  EXPECT_EQ(action_texts(*node(items[3])->menu()), (std::vector<std::string>{"Web Devtools", "Log Directory"}));
  // An unknown id is answered with null and is not an error.
  EXPECT_TRUE(driver.ok(menus, "get", {{"rid", made[0]}, {"id", "nothing"}}).is_null());

  // Edits change the existing nodes, so the references taken earlier stay usable and the new state
  // shows both on the QAction and in later answers.
  driver.ok(menus, "set_checked", {{"rid", items[1][0]}, {"kind", "Check"}, {"checked", true}});
  driver.ok(menus, "set_enabled", {{"rid", items[3][0]}, {"kind", "Submenu"}, {"enabled", false}});
  driver.ok(menus, "set_text", {{"rid", items[0][0]}, {"kind", "MenuItem"}, {"text", "仪表盘"}});
  EXPECT_TRUE(node(items[1])->action()->isChecked());
  EXPECT_FALSE(node(items[3])->action()->isEnabled());
  EXPECT_EQ(driver.ok(menus, "is_enabled", {{"rid", items[3][0]}, {"kind", "Submenu"}}), false);
  EXPECT_EQ(driver.ok(menus, "text", {{"rid", items[0][0]}, {"kind", "MenuItem"}}), "仪表盘");
}

TEST_F(MenuServiceTest, AClickGoesToThePageChannelsAndThenToTheApplicationHandler) {
  auto made = new_menu(tray_menu_options(), 10);
  // Clears both logs before the click, so `handled` checked afterwards belongs to the latest click
  // alone.
  auto channels_of = [&](const std::string& id) {
    driver.sent.clear();
    handled.clear();
    action_of(made[0], id)->trigger();
    std::vector<std::pair<double, std::string>> out;
    for (const auto& s : driver.sent) out.emplace_back(s.channel, s.payload.get<std::string>());
    return out;
  };
  using Sends = std::vector<std::pair<double, std::string>>;
  // The item's own channel first, then the menu's; the application's handler sees every id.
  EXPECT_EQ(channels_of("enable"), (Sends{{11, "enable"}, {10, "enable"}}));
  EXPECT_EQ(handled, std::vector<std::string>{"enable"});
  EXPECT_TRUE(action_of(made[0], "enable")->isChecked());  // the check mark flips on a click
  // The click climbs from the item to the menus above it: 13 from the item, nothing from
  // Developer, which has no channel, then 10 from the top menu.
  EXPECT_EQ(channels_of("devtools"), (Sends{{13, "devtools"}, {10, "devtools"}}));
  EXPECT_EQ(channels_of("show"), (Sends{{10, "show"}}));
  EXPECT_EQ(handled, std::vector<std::string>{"show"});

  // A menu without a handler still reaches the application's handler.
  auto plain = new_menu({{"items", json::array({{{"id", "quit"}, {"text", "Quit"}}})}});
  // The click on "show" left a send on channel 10 in the log, which would fail the emptiness check
  // below.
  driver.sent.clear();
  handled.clear();
  action_of(plain[0], "quit")->trigger();
  EXPECT_TRUE(driver.sent.empty());
  EXPECT_EQ(handled, std::vector<std::string>{"quit"});

  // The page may close its resource ids: the menu still holds its items, and they still work.
  auto items = driver.ok(menus, "items", {{"rid", plain[0]}});
  // The action must be fetched before the close, because afterwards the reference no longer
  // resolves. The pointer stays valid as the still open menu holds the item.
  QAction* quit = node(items[0])->action();
  resources.close(items[0][0].get<ResourceTable::Rid>());
  handled.clear();
  quit->trigger();
  EXPECT_EQ(handled, std::vector<std::string>{"quit"});
}

TEST_F(MenuServiceTest, EditsKeepTheQtMenuInStepWithTheItems) {
  auto made = new_menu({{"items", json::array({{{"id", "a"}, {"text", "A"}}, {{"id", "b"}, {"text", "B"}}})}});
  auto menu = node(made[0]);
  // Adds the menu's id and kind to a copy, keeping the step table constant. `ref({})` passes a
  // null json, which turns into an object at the first key.
  auto ref = [&](const json& args) {
    json a = args;
    a["rid"] = made[0];
    a["kind"] = "Menu";
    return a;
  };
  // Made outside any menu, so the steps below attach existing items by reference as well as
  // building new ones from descriptions.
  auto c = driver.ok(menus, "new", {{"kind", "MenuItem"}, {"options", {{"id", "c"}, {"text", "C"}}}});
  auto sub = driver.ok(menus, "new", {{"kind", "Submenu"}, {"options", {{"id", "s"}, {"text", "S"}}}});

  struct Step {
    const char* op;
    json args;
    std::vector<std::string> texts;
  };
  // Steps build on each other, so their order matters. Inserting two entries at 2 into Z, A, B, C
  // puts S at 2 and the separator at 3. Removing C only detaches it, so its reference can be
  // inserted again later; position 4 in a menu of four is still allowed and means the end.
  const Step steps[] = {
      {"append", {{"items", json::array({json::array({c[0], "MenuItem"})})}}, {"A", "B", "C"}},
      {"prepend", {{"items", json::array({{{"text", "Z"}, {"id", "z"}}})}}, {"Z", "A", "B", "C"}},
      {"insert", {{"items", json::array({json::array({sub[0], "Submenu"}), {{"item", "Separator"}}})}, {"position", 2}},
       {"Z", "A", "S", "---", "B", "C"}},
      {"remove", {{"item", json::array({c[0], "MenuItem"})}}, {"Z", "A", "S", "---", "B"}},
      {"remove_at", {{"position", 0}}, {"A", "S", "---", "B"}},
      {"insert", {{"items", json::array({json::array({c[0], "MenuItem"})})}, {"position", 4}}, {"A", "S", "---", "B", "C"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.args.dump());
    driver.ok(menus, step.op, ref(step.args));
    EXPECT_EQ(action_texts(*menu->menu()), step.texts);
    std::vector<std::string> listed;
    // Compares the service's own child list with the same expectation as the QMenu, so an edit
    // that reaches only one of them fails.
    for (const auto& r : driver.ok(menus, "items", ref({}))) {
      auto n = node(r);
      listed.push_back(n->kind() == MenuKind::Predefined ? "---" : driver.ok(menus, "text", {{"rid", r[0]}}).get<std::string>());
    }
    EXPECT_EQ(listed, step.texts);
  }
  // remove_at answers the item it took out, and nothing past the end.
  auto first = driver.ok(menus, "items", ref({}))[0];
  // The answer equals the reference listed before the removal, so the item keeps its resource id
  // and kind.
  EXPECT_EQ(driver.ok(menus, "remove_at", ref({{"position", 0}})), first);
  EXPECT_TRUE(driver.ok(menus, "remove_at", ref({{"position", 99}})).is_null());
}

TEST_F(MenuServiceTest, RefusesWhatItCannotDoWithAClearError) {
  auto made = new_menu(tray_menu_options());
  auto items = driver.ok(menus, "items", {{"rid", made[0]}});
  // Bare ids, so the kind is checked only in the cases that pass one.
  const json menu = made[0], plain = items[0][0], check = items[1][0], submenu = items[3][0];
  // A live resource of another type in the same table must be refused just like an id that does
  // not exist.
  auto image = resources.add(std::make_shared<ImageResource>());
  const auto before = node(made[0])->children().size();

  struct Case {
    const char* op;
    json args;
    std::string error;  // a part of the error text
  };
  // Position 7 is refused because the menu has six entries, making 6 the last valid position. In
  // the case with two entries the good one comes first, so a service that attached entries as it
  // read them would leave a seventh child behind.
  const Case cases[] = {
      {"text", {{"rid", 999}}, "no menu or menu item with resource id 999"},
      {"text", {{"rid", image}}, "no menu or menu item with resource id"},
      {"text", {{"rid", plain}, {"kind", "Check"}}, "is a MenuItem, not a Check"},
      {"text", {{"rid", menu}}, "needs a menu item, not a Menu"},
      {"set_checked", {{"rid", plain}, {"checked", true}}, "needs a Check item"},
      {"set_checked", {{"rid", check}, {"checked", "yes"}}, "invalid args `checked`"},
      {"items", {{"rid", plain}}, "needs a Menu or Submenu"},
      {"set_icon", {{"rid", plain}, {"icon", nullptr}}, "needs an Icon item"},
      {"set_accelerator", {{"rid", plain}, {"accelerator", "Ctrl+"}}, "invalid accelerator"},
      {"set_accelerator", {{"rid", plain}, {"accelerator", "Shift"}}, "invalid accelerator"},
      {"insert", {{"rid", menu}, {"items", json::array({{{"text", "x"}}})}, {"position", 7}}, "past the end"},
      {"append", {{"rid", submenu}, {"items", json::array({json::array({menu, "Menu"})})}}, "cannot be an item of another menu"},
      {"append", {{"rid", submenu}, {"items", json::array({json::array({submenu, "Submenu"})})}}, "cannot contain itself"},
      {"append", {{"rid", menu}, {"items", json::array({json::array({plain, "MenuItem"})})}}, "already in this menu"},
      // One bad entry leaves the menu as it was (checked below).
      {"append", {{"rid", menu}, {"items", json::array({{{"text", "ok"}}, {{"id", "no-text"}}})}}, "invalid args `text`"},
      {"append", {{"rid", menu}, {"items", json::array({{{"item", "Copy"}}})}}, "predefined menu item \"Copy\" is not available"},
      {"new", {{"kind", "Window"}}, "unknown menu kind"},
      {"set_as_app_menu", {{"rid", menu}}, "only available on macOS"},
      {"set_as_help_menu_for_nsapp", {{"rid", menu}}, "only available on macOS"},
      {"set_as_windows_menu_for_nsapp", {{"rid", menu}}, "only available on macOS"},
      {"set_as_window_menu", {{"rid", menu}, {"window", "main"}}, "not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    auto a = driver.call(menus, c.op, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok);
    // On failure the value is the error text, matched by part because the full message may also
    // carry ids.
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value;
  }
  EXPECT_EQ(node(made[0])->children().size(), before);
  // An unknown command is reported as not handled, unlike the cases above, which are handled but
  // refused.
  EXPECT_FALSE(driver.call(menus, "destroy", {{"rid", menu}}).handled);

  // Nesting past the limit is refused rather than followed.
  json deep = {{"text", "leaf"}};
  // Wraps from the inside out: each pass makes the previous description the single entry of a new
  // submenu, giving 40 levels around the leaf.
  for (int i = 0; i < 40; ++i) deep = {{"text", "level"}, {"items", json::array({deep})}};
  EXPECT_FALSE(driver.call(menus, "new", {{"kind", "Menu"}, {"options", {{"items", json::array({deep})}}}}).ok);
}

TEST_F(MenuServiceTest, AcceleratorsIconsAndWindowItems) {
  auto made = driver.ok(menus, "new",
                        {{"kind", "Menu"},
                         {"options",
                          {{"items", json::array({{{"id", "q"}, {"text", "Quit"}, {"accelerator", "CmdOrCtrl+Shift+Q"}},
                                                  {{"id", "i"}, {"text", "Icon"}, {"icon", {{"rgba", json::array({255, 0, 0, 255})}, {"width", 1}, {"height", 1}}}},
                                                  {{"item", "Hide"}}})}}}});
  auto items = driver.ok(menus, "items", {{"rid", made[0]}});
  // Qt maps Qt::CTRL to the Command key on macOS by default, so this one expectation fits
  // `CmdOrCtrl` on each platform.
  EXPECT_EQ(node(items[0])->action()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Q));
  // Null removes the shortcut, whereas malformed text such as "Ctrl+" is an error.
  driver.ok(menus, "set_accelerator", {{"rid", items[0][0]}, {"accelerator", nullptr}});
  EXPECT_TRUE(node(items[0])->action()->shortcut().isEmpty());
  EXPECT_FALSE(node(items[1])->action()->icon().isNull());
  driver.ok(menus, "set_icon", {{"rid", items[1][0]}, {"icon", nullptr}});
  EXPECT_TRUE(node(items[1])->action()->icon().isNull());

  // A predefined window item acts on the window of the page that made it, and is no app item.
  window.show();
  // The window was shown first because a new widget starts hidden, and the visibility check would
  // then prove nothing.
  handled.clear();
  node(items[2])->action()->trigger();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(handled.empty());

  auto def = driver.ok(menus, "create_default");
  auto sub = driver.ok(menus, "items", {{"rid", def[0]}});
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(action_texts(*node(sub[0])->menu()), (std::vector<std::string>{"Minimize", "Maximize", "---", "Close Window"}));
  // The call returns while the menu is still open, which lets the test check visibility and then
  // hide it before the fixture is torn down.
  driver.ok(menus, "popup", {{"rid", def[0]}, {"window", "main"}, {"at", {{"x", 5}, {"y", 5}}}});
  EXPECT_TRUE(node(def[0])->menu()->isVisible());
  node(def[0])->menu()->hide();
}

}  // namespace
}  // namespace tavrix::shell::plugins
