/*
 * Drives the tray plugin's ops through a PluginDriver and checks both the JSON answers and the
 * live QSystemTrayIcon behind each resource id. The tray and menu services share one
 * ResourceTable, so a menu made through one can be handed to the other as a [rid, kind] pair.
 * Activations and menu closings are emitted by hand as Qt signals, and what the page would receive
 * is then read from `driver.sent`. That list keeps growing within a test, so it is cleared before
 * a step whose messages are counted afresh.
 */
#include "shell/plugins/tray/tray_service.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/plugins/image/image_service.hpp"
#include "shell/plugins/testing/menu_test_support.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;

// Encodes a plain 32 by 32 picture as PNG in memory, since raw bytes passed as an icon are refused
// unless they are PNG or ICO. The buffer writes into `data`, which therefore has to be declared
// first and outlive it.
std::vector<std::uint8_t> png_icon() {
  QImage image(32, 32, QImage::Format_RGBA8888);
  image.fill(Qt::darkCyan);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {data.begin(), data.end()};
}

class TrayServiceTest : public ::testing::Test {
 protected:
  // Declared before the services because they are built on a reference to it; members are
  // destroyed in reverse order, so the table also goes last.
  ResourceTable resources;
  MenuService menus{resources};
  TrayService trays{resources};
  test::PluginDriver driver{"tray"};
  test::PluginDriver menu_driver{"menu"};

  // A menu of one item, as the [rid, kind] that tray options take.
  json new_menu(const std::string& first_id) {
    // The one id serves as the item's text too. json::array keeps the single item a list instead
    // of letting the braces decide its shape.
    auto made = menu_driver.ok(menus, "new", {{"kind", "Menu"}, {"options", {{"items", json::array({{{"id", first_id}, {"text", first_id}}})}}}});
    return json::array({made[0], "Menu"});
  }
  // Hands out a strong reference: a test that keeps it can still look at the icon after its
  // resource was removed.
  std::shared_ptr<TrayIcon> tray(const json& rid) { return resources.get<TrayIcon>(rid.get<ResourceTable::Rid>()); }
};

TEST_F(TrayServiceTest, MakesAnIconWithItsMenuTooltipAndHandler) {
  auto menu = new_menu("show");
  auto made = driver.ok(trays, "new",
                        {{"options", {{"id", "main-tray"}, {"icon", png_icon()}, {"menu", menu}, {"tooltip", "Tavrix"}}},
                         {"handler", 21}});
  ASSERT_EQ(made[1], "main-tray");
  auto t = tray(made[0]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->icon().toolTip(), "Tavrix");
  EXPECT_FALSE(t->icon().icon().isNull());
  // The icon has to show the menu node's own QMenu, not a copy, so later changes to the menu
  // appear in the tray.
  EXPECT_EQ(t->icon().contextMenu(), (*menu_node_of(resources, menu[0]))->menu());
  EXPECT_TRUE(t->show_menu_on_left_click());
  EXPECT_EQ(driver.ok(trays, "get_by_id", {{"id", "main-tray"}}), made[0]);
  EXPECT_TRUE(driver.ok(trays, "get_by_id", {{"id", "other"}}).is_null());

  // Clicks on the icon reach the page's handler, typed as the page expects.
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    const char* type;
    const char* button;
  };
  // A left and a right click share the type "Click" and differ only in the button; a double click
  // counts as the left button.
  const Case cases[] = {{QSystemTrayIcon::Trigger, "Click", "Left"},
                        {QSystemTrayIcon::Context, "Click", "Right"},
                        {QSystemTrayIcon::MiddleClick, "Click", "Middle"},
                        {QSystemTrayIcon::DoubleClick, "DoubleClick", "Left"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::string(" ") + c.button);
    driver.sent.clear();
    // No events are processed before the count below, so the handler has to send during the emit
    // itself.
    Q_EMIT t->icon().activated(c.reason);
    ASSERT_EQ(driver.sent.size(), 1u);
    EXPECT_EQ(driver.sent[0].channel, 21);
    const auto& e = driver.sent[0].payload;
    EXPECT_EQ(e["type"], c.type);
    EXPECT_EQ(e["id"], "main-tray");
    EXPECT_EQ(e["button"], c.button);
    EXPECT_TRUE(e["position"].contains("x"));
    EXPECT_TRUE(e["rect"]["size"].contains("width"));
  }
  // A left click opens the menu (the default), unless the page turned that off.
  auto* qmenu = t->icon().contextMenu();
  EXPECT_TRUE(qmenu->isVisible());
  qmenu->hide();
  // The menu was hidden first, so finding it still hidden after the next Trigger shows that the
  // click no longer opens it.
  driver.ok(trays, "set_show_menu_on_left_click", {{"rid", made[0]}, {"onLeft", false}});
  Q_EMIT t->icon().activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(qmenu->isVisible());
}

// Takes one icon through its setters by rid. It is made without an id, so the service has to
// supply one, which the removal steps at the end use.
TEST_F(TrayServiceTest, ChangesInPlaceAndRemovesById) {
  auto made = driver.ok(trays, "new", {{"options", {{"menu", new_menu("a")}}}});
  auto t = tray(made[0]);
  const json rid = made[0];

  // The page rebuilds its menu and hands the new one over; the old menu may be closed.
  auto second = new_menu("b");
  driver.ok(trays, "set_menu", {{"rid", rid}, {"menu", second}});
  EXPECT_EQ(t->icon().contextMenu(), (*menu_node_of(resources, second[0]))->menu());
  // Drops the table's reference, after which the icon's own shared pointer has to keep the QMenu
  // alive. Without it the next check would find no menu.
  resources.close(second[0].get<ResourceTable::Rid>());
  EXPECT_EQ(t->icon().contextMenu()->actions().size(), 1);  // the tray keeps the menu it shows

  // An icon may also be given as the rid of an image resource. This one is a single pixel, hence
  // four bytes.
  auto image = resources.add(std::make_shared<ImageResource>(ImageResource{1, 1, {9, 9, 9, 255}}));
  driver.ok(trays, "set_icon", {{"rid", rid}, {"icon", image}});
  EXPECT_FALSE(t->icon().icon().isNull());
  // A null icon clears the picture instead of failing; null does the same for the tooltip and the
  // menu below.
  driver.ok(trays, "set_icon_with_as_template", {{"rid", rid}, {"icon", nullptr}, {"asTemplate", true}});
  EXPECT_TRUE(t->icon().icon().isNull());
  driver.ok(trays, "set_icon_as_template", {{"rid", rid}, {"asTemplate", false}});
  driver.ok(trays, "set_tooltip", {{"rid", rid}, {"tooltip", "Tavrix"}});
  EXPECT_EQ(t->icon().toolTip(), "Tavrix");
  driver.ok(trays, "set_tooltip", {{"rid", rid}, {"tooltip", nullptr}});
  EXPECT_TRUE(t->icon().toolTip().isEmpty());
  driver.ok(trays, "set_visible", {{"rid", rid}, {"visible", false}});
  EXPECT_FALSE(t->icon().isVisible());
  driver.ok(trays, "set_menu", {{"rid", rid}, {"menu", nullptr}});
  EXPECT_EQ(t->icon().contextMenu(), nullptr);

  const std::string id = made[1];
  EXPECT_EQ(driver.ok(trays, "remove_by_id", {{"id", id}}), true);
  EXPECT_TRUE(driver.ok(trays, "get_by_id", {{"id", id}}).is_null());
  // Removing an id that is already gone answers false and is not an error. A setter called with
  // the stale rid does fail, even though `t` still keeps the object alive.
  EXPECT_EQ(driver.ok(trays, "remove_by_id", {{"id", id}}), false);
  EXPECT_FALSE(driver.call(trays, "set_tooltip", {{"rid", rid}, {"tooltip", "x"}}).ok);
  // The id is free again.
  EXPECT_EQ(driver.ok(trays, "new", {{"options", {{"id", id}}}})[1], id);
}

// Qt's tray reports no hover: the closing of the icon's menu is sent to the page as "Leave", and
// only for the menu the icon shows now.
TEST_F(TrayServiceTest, ClosingTheMenuTellsThePageThePointerLeft) {
  auto first = new_menu("show");
  auto made = driver.ok(trays, "new", {{"options", {{"id", "t"}, {"menu", first}}}, {"handler", 5}});
  auto second = new_menu("quit");
  driver.ok(trays, "set_menu", {{"rid", made[0]}, {"menu", second}});
  // Looks the menu up in the table on each call, so the menu's resource must still be open. The
  // message is queued, so without processEvents `sent` would be empty whatever the service did.
  auto hide = [&](const json& menu) {
    Q_EMIT (*menu_node_of(resources, menu[0]))->menu()->aboutToHide();
    QCoreApplication::processEvents();  // the page hears of it after the item's own click
  };

  // `first` was replaced by set_menu, so its closing must no longer be tied to the icon.
  hide(first);
  EXPECT_TRUE(driver.sent.empty());
  hide(second);
  ASSERT_EQ(driver.sent.size(), 1u);
  EXPECT_EQ(driver.sent[0].channel, 5);
  EXPECT_EQ(driver.sent[0].payload["type"], "Leave");
  EXPECT_EQ(driver.sent[0].payload["id"], "t");
  EXPECT_TRUE(driver.sent[0].payload["rect"]["size"].contains("width"));

  // A menu hidden after the icon went says nothing.
  driver.sent.clear();
  // Removing the icon leaves the menu's resource open, which is why `second` can still be hidden
  // afterwards.
  EXPECT_EQ(driver.ok(trays, "remove_by_id", {{"id", "t"}}), true);
  hide(second);
  EXPECT_TRUE(driver.sent.empty());
}

// A reload of a page takes away the icons and menus that page made, and nothing of another page.
TEST_F(TrayServiceTest, APageResetDropsThatPagesIconsAndMenus) {
  auto main_menu = new_menu("show");
  auto main_tray = driver.ok(trays, "new", {{"options", {{"menu", main_menu}}}});
  // The last argument is the label of the calling window; calls without it count as coming from
  // "main".
  auto log_menu = menu_driver.ok(menus, "new", {{"kind", "Menu"}}, "sing-box-log");
  auto log_tray = driver.ok(trays, "new", {{"options", {{"id", "log"}}}}, "sing-box-log");
  // A weak pointer, because a strong one would itself keep the icon alive and `expired()` could
  // not become true.
  std::weak_ptr<TrayIcon> gone = tray(main_tray[0]);

  // The menu goes first while the icon still holds it, so the tray reset has to cope with a menu
  // whose resource is already closed.
  menus.page_reset("main");
  trays.page_reset("main");

  EXPECT_TRUE(gone.expired());
  EXPECT_FALSE(menu_node_of(resources, main_menu[0]));
  EXPECT_TRUE(driver.ok(trays, "get_by_id", {{"id", main_tray[1]}}).is_null());
  EXPECT_TRUE(menu_node_of(resources, log_menu[0]));
  EXPECT_EQ(driver.ok(trays, "get_by_id", {{"id", "log"}}), log_tray[0]);
  // The new page's icon may take the id again.
  EXPECT_EQ(driver.ok(trays, "new", {{"options", {{"id", main_tray[1]}}}})[1], main_tray[1]);
}

// Each case is an op the service knows but must answer with an error. The message is matched by a
// fragment, so its wording around that fragment may change.
TEST_F(TrayServiceTest, RefusesWhatItCannotDo) {
  auto made = driver.ok(trays, "new", {{"options", {{"id", "t"}}}});
  auto menu = new_menu("x");
  auto item = menu_driver.ok(menus, "items", {{"rid", menu[0]}})[0];  // a [rid, kind] of an item
  // A live resource of the wrong type: passing it as a menu or as a tray has to fail on its type,
  // not because the rid is unknown. The rid 4242 below covers the unknown one.
  auto image = resources.add(std::make_shared<ImageResource>(ImageResource{1, 1, {0, 0, 0, 0}}));
  struct Case {
    const char* op;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"new", {{"options", {{"id", "t"}}}}, "a tray icon with id \"t\" exists"},
      {"new", {{"options", {{"title", "Tavrix"}}}}, "titles are not supported"},
      {"new", {{"options", {{"icon", {1, 2, 3, 4}}}}}, "PNG or ICO expected"},
      {"new", {{"options", {{"menu", item}}}}, "must be a Menu or Submenu"},
      {"set_title", {{"rid", made[0]}, {"title", "x"}}, "titles are not supported"},
      {"set_temp_dir_path", {{"rid", made[0]}, {"path", "/tmp"}}, "not written to disk"},
      {"set_menu", {{"rid", made[0]}, {"menu", image}}, "no menu or menu item with resource id"},
      {"set_icon", {{"rid", made[0]}, {"icon", 4242}}, "no image with resource id 4242"},
      {"set_visible", {{"rid", made[0]}}, "invalid args `visible`"},
      {"set_icon_as_template", {{"rid", made[0]}}, "invalid args `asTemplate`"},
      {"set_tooltip", {{"rid", image}, {"tooltip", "x"}}, "no tray icon with resource id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    auto a = driver.call(trays, c.op, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value;
  }
  // An op the service does not know is left unhandled, which differs from one it handles and
  // refuses.
  EXPECT_FALSE(driver.call(trays, "set_icon_with_template", {{"rid", made[0]}}).handled);
}

}  // namespace
}  // namespace tavrix::shell::plugins
