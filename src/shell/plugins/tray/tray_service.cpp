/*
 * Answers the page's tray operations with Qt tray icons and reports activations back to the page.
 * A request enters through handle, which turns the result of run into the reply; run passes new to
 * create and finds the icon for the other operations by text id or by resource id. The resource
 * table holds the icons, while ids_ only maps a text id to a resource id. An icon closed through
 * the table therefore leaves a stale entry in ids_, which lookups treat as absent and removal or a
 * page reset clears.
 */
#include "shell/plugins/tray/tray_service.hpp"

#include <algorithm>

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <fmt/format.h>

#include "shell/plugins/image/image_service.hpp"
#include "util/log.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::plugins::tray";

ordered_json point_json(const QPoint& p) { return {{"x", p.x()}, {"y", p.y()}}; }

// The page's view of an activation of the icon; nothing for reasons it has no name for.
std::optional<ordered_json> tray_event(const std::string& id, QSystemTrayIcon::ActivationReason reason, const QRect& rect) {
  // Single clicks keep this type and set just the button. Unknown returns before an event is
  // built, so the null button is never put into one.
  const char* type = "Click";
  const char* button = nullptr;
  switch (reason) {
    case QSystemTrayIcon::Trigger: button = "Left"; break;
    case QSystemTrayIcon::Context: button = "Right"; break;
    case QSystemTrayIcon::MiddleClick: button = "Middle"; break;
    case QSystemTrayIcon::DoubleClick:
      type = "DoubleClick";
      button = "Left";
      break;
    case QSystemTrayIcon::Unknown: return std::nullopt;
  }
  // The activation signal carries no position, so this is where the pointer is when the event is
  // built.
  ordered_json event = {{"type", type}, {"id", id}, {"position", point_json(QCursor::pos())}};
  event["rect"] = {{"position", point_json(rect.topLeft())}, {"size", {{"width", rect.width()}, {"height", rect.height()}}}};
  event["button"] = button;
  // One activation gives one event, reported as the release of the button; no Down event precedes
  // it. A double click carries no button state.
  if (reason != QSystemTrayIcon::DoubleClick) event["buttonState"] = "Up";
  return event;
}

// The page's view of the pointer leaving the icon (sent when the icon's menu closes).
ordered_json leave_event(const std::string& id, const QRect& rect) {
  ordered_json event = {{"type", "Leave"}, {"id", id}, {"position", point_json(QCursor::pos())}};
  event["rect"] = {{"position", point_json(rect.topLeft())}, {"size", {{"width", rect.width()}, {"height", rect.height()}}}};
  return event;
}

}  // namespace

TrayIcon::TrayIcon(std::string id, bool show_menu_on_left_click)
    : id_(std::move(id)), icon_(new QSystemTrayIcon()), show_menu_on_left_click_(show_menu_on_left_click) {}

TrayIcon::~TrayIcon() {
  // The menu comes from the resource table and may outlive this icon, so its closing must no
  // longer lead here.
  QObject::disconnect(menu_closed_);
  icon_.reset();  // before the menu it shows
  menu_.reset();
}

TrayService::TrayService(ResourceTable& resources) : resources_(resources) {}

bool TrayService::handle(PluginCall& call) {
  // Keep this list in step with run: a name added here without a branch there falls through to the
  // last lines of run and is handled as set_show_menu_on_left_click.
  static constexpr std::string_view kOps[] = {"new",         "get_by_id",          "remove_by_id",
                                              "set_icon",    "set_menu",           "set_tooltip",
                                              "set_title",   "set_visible",        "set_show_menu_on_left_click",
                                              "set_icon_as_template",              "set_icon_with_as_template",
                                              "set_temp_dir_path"};
  if (std::find(std::begin(kOps), std::end(kOps), call.op) == std::end(kOps)) return false;
  // The lookups in run and create need an object, and value() throws on anything else. With an
  // empty one, a missing argument is answered as an ordinary error.
  if (!call.args.is_object()) call.args = nlohmann::json::object();
  auto answer = run(call);
  if (answer)
    call.reply.ok(*answer);
  else
    call.reply.fail(answer.error());
  return true;
}

// Null both for an id never used and for one whose icon was closed by its resource id. The second
// kind can be given to a new icon, whose entry then replaces the stale one.
std::shared_ptr<TrayIcon> TrayService::by_id(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : resources_.get<TrayIcon>(it->second);
}

// The new menu is checked before anything changes, so a refused one leaves the current menu and
// its close event working.
util::Status TrayService::set_menu(TrayIcon& tray, const json& menu) {
  if (menu.is_null()) {
    QObject::disconnect(tray.menu_closed_);
    tray.icon_->setContextMenu(nullptr);
    tray.menu_.reset();
    return {};
  }
  auto node = menu_node_of(resources_, menu);
  if (!node) return util::error(node.error());
  if (!(*node)->menu()) return util::error(fmt::format("a tray menu must be a Menu or Submenu, not a {}", menu_kind_name((*node)->kind())));
  // Without this, setting a menu again would leave the earlier connection in place, and one
  // closing would send Leave twice.
  QObject::disconnect(tray.menu_closed_);
  // The icon takes the new menu before the assignment below lets go of the old node, so it never
  // points to a menu that may just have been destroyed.
  tray.icon_->setContextMenu((*node)->menu());
  tray.menu_ = *node;
  // Queued: the page hears of it after the click on an item (which closes the menu too).
  tray.menu_closed_ = QObject::connect(
      (*node)->menu(), &QMenu::aboutToHide, tray.icon_.get(),
      [weak = tray.weak_from_this()] {
        // A weak pointer, so that a connection on the menu does not keep the icon alive.
        auto t = weak.lock();
        if (t && t->channel_ && t->send_) t->send_(*t->channel_, leave_event(t->id_, t->icon_->geometry()));
      },
      Qt::QueuedConnection);
  return {};
}

// Null clears the picture. An image that cannot be resolved is answered as an error and the
// current picture stays.
util::Status TrayService::set_icon(TrayIcon& tray, const json& icon) {
  if (icon.is_null()) {
    tray.icon_->setIcon(QIcon());
    return {};
  }
  auto image = image_argument(icon, resources_);
  if (!image) return util::error(image.error());
  tray.icon_->setIcon(QIcon(QPixmap::fromImage(to_qimage(**image))));
  return {};
}

util::Result<ordered_json> TrayService::create(const PluginCall& call) {
  // Missing options count as an empty object, but an explicit null is refused by the check below.
  const json options = call.args.value("options", json::object());
  if (!options.is_object()) return util::error("invalid args `options` for tray|new: expected an object");

  std::string id;
  if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
    if (!it->is_string()) return util::error("invalid args `id` for tray|new: expected a text");
    id = it->get<std::string>();
  } else {
    // Skips ids that pages chose themselves: if the counter is at 5 and a live icon is called
    // tray-5, the new one becomes tray-6.
    do id = fmt::format("tray-{}", next_id_++);
    while (by_id(id));
  }
  if (by_id(id)) return util::error(fmt::format("a tray icon with id {} exists", json(id).dump()));
  if (auto t = options.find("title"); t != options.end() && !t->is_null())
    return util::error("tray titles are not supported on this system");
  if (auto t = options.find("tempDirPath"); t != options.end() && !t->is_null())
    return util::error("tray icons are not written to disk: a temporary folder is not used");

  bool on_left = true;
  if (auto it = options.find("showMenuOnLeftClick"); it != options.end() && !it->is_null()) {
    if (!it->is_boolean()) return util::error("invalid args `showMenuOnLeftClick` for tray|new: expected true or false");
    on_left = it->get<bool>();
  }
  // Until it is added to the table near the end, the icon belongs to this function alone. Any
  // error return before that destroys it, with nothing shown or registered.
  auto tray = std::make_shared<TrayIcon>(id, on_left);
  if (auto st = set_icon(*tray, options.value("icon", json())); !st) return util::error(st.error());
  if (auto st = set_menu(*tray, options.value("menu", json())); !st) return util::error(st.error());
  if (auto t = options.find("tooltip"); t != options.end() && !t->is_null()) {
    if (!t->is_string()) return util::error("invalid args `tooltip` for tray|new: expected a text");
    tray->icon_->setToolTip(QString::fromStdString(t->get<std::string>()));
  }
  // Without a handler the icon still works and shows its menu, but its events go nowhere. With
  // one, the sending function is kept in the icon, since events come long after this call has
  // ended.
  const json handler = call.args.value("handler", json());
  if (!handler.is_null()) {
    if (!handler.is_number()) return util::error("invalid args `handler` for tray|new: expected a channel id");
    tray->channel_ = handler.get<double>();
    tray->send_ = call.channel;
  }

  // The connection lives as long as the Qt icon, which the TrayIcon owns. A shared pointer
  // captured here would make the TrayIcon hold itself and never be freed.
  std::weak_ptr<TrayIcon> weak = tray;
  QObject::connect(tray->icon_.get(), &QSystemTrayIcon::activated, tray->icon_.get(),
                   [weak](QSystemTrayIcon::ActivationReason reason) {
                     auto t = weak.lock();
                     if (!t) return;
                     // Only the left click needs this: the right click opens the menu that
                     // setContextMenu gave to Qt.
                     if (reason == QSystemTrayIcon::Trigger && t->show_menu_on_left_click_ && t->menu_)
                       t->menu_->menu()->popup(QCursor::pos());
                     if (!t->channel_ || !t->send_) return;
                     if (auto event = tray_event(t->id_, reason, t->icon_->geometry())) t->send_(*t->channel_, *event);
                   });

  if (!QSystemTrayIcon::isSystemTrayAvailable())
    util::log::warn(kTarget, "no system tray is available now; tray icon {} shows when one appears", id);
  tray->icon_->show();
  tray->owner_ = call.window_label;
  auto rid = resources_.add(tray);
  ids_[id] = rid;
  return ordered_json::array({rid, id});
}

util::Result<ordered_json> TrayService::run(const PluginCall& call) {
  const auto& args = call.args;
  const std::string what = "tray|" + call.op;
  if (call.op == "new") return create(call);
  if (call.op == "get_by_id" || call.op == "remove_by_id") {
    auto id = args.find("id");
    if (id == args.end() || !id->is_string()) return util::error(fmt::format("invalid args `id` for {}: expected a text", what));
    auto tray = by_id(id->get<std::string>());
    // A null answer means there is no such icon. The lookup in ids_ cannot add an entry here,
    // because by_id has just found the id.
    if (call.op == "get_by_id") return tray ? ordered_json(ids_[tray->id()]) : ordered_json();
    auto it = ids_.find(id->get<std::string>());
    if (it == ids_.end()) return ordered_json(false);
    // The local pointer keeps the icon alive after the table lets go of it, so it can still be
    // hidden below. For an icon already closed by its resource id, the answer is false and the
    // stale entry is erased all the same.
    bool removed = resources_.close(it->second) && tray;
    ids_.erase(it);
    if (tray) tray->icon_->hide();
    return ordered_json(removed);
  }

  auto rid = rid_number(args.value("rid", json()));
  auto tray = rid ? resources_.get<TrayIcon>(*rid) : nullptr;
  if (!tray) return util::error(fmt::format("no tray icon with resource id {}", args.value("rid", json()).dump()));

  if (call.op == "set_title") return util::error("tray titles are not supported on this system");
  if (call.op == "set_temp_dir_path") return util::error("tray icons are not written to disk: a temporary folder is not used");
  // The template flag is a macOS rendering hint; elsewhere the icon shows as given, so the flag is
  // taken and has no effect.
  if (call.op == "set_icon_as_template" || call.op == "set_icon_with_as_template") {
    // The flag is checked although it changes nothing, so a malformed call fails here too. The
    // combined operation then goes on to set the picture in the next branch.
    if (auto flag = args.find("asTemplate"); flag == args.end() || !flag->is_boolean())
      return util::error(fmt::format("invalid args `asTemplate` for {}: expected true or false", what));
    if (call.op == "set_icon_as_template") return ordered_json();
  }
  if (call.op == "set_icon" || call.op == "set_icon_with_as_template") {
    if (auto st = set_icon(*tray, args.value("icon", json())); !st) return util::error(st.error());
    return ordered_json();
  }
  if (call.op == "set_menu") {
    if (auto st = set_menu(*tray, args.value("menu", json())); !st) return util::error(st.error());
    return ordered_json();
  }
  if (call.op == "set_tooltip") {
    // Null or a missing tooltip removes the current one.
    const json tip = args.value("tooltip", json());
    if (!tip.is_null() && !tip.is_string()) return util::error(fmt::format("invalid args `tooltip` for {}: expected a text or null", what));
    tray->icon_->setToolTip(tip.is_null() ? QString() : QString::fromStdString(tip.get<std::string>()));
    return ordered_json();
  }
  // Two operations are left at this point. The left-click setting is called onLeft here but
  // showMenuOnLeftClick in the options of new.
  const char* key = call.op == "set_visible" ? "visible" : "onLeft";
  auto flag = args.find(key);
  if (flag == args.end() || !flag->is_boolean())
    return util::error(fmt::format("invalid args `{}` for {}: expected true or false", key, what));
  if (call.op == "set_visible")
    tray->icon_->setVisible(flag->get<bool>());
  else
    tray->show_menu_on_left_click_ = flag->get<bool>();
  return ordered_json();
}

void TrayService::page_reset(const std::string& label) {
  // Erasing returns the next entry, so the loop advances by hand. With one icon of main and one of
  // another window, a reset of main removes the first and steps over the second.
  for (auto it = ids_.begin(); it != ids_.end();) {
    auto tray = resources_.get<TrayIcon>(it->second);
    if (tray && tray->owner_ != label) {
      ++it;
      continue;
    }
    // Gone already (closed by its rid) or made by that page: the icon leaves the tray now.
    if (tray) tray->icon_->hide();
    resources_.close(it->second);
    it = ids_.erase(it);
  }
}

}  // namespace tavrix::shell::plugins
