// The page's `tray` plugin: notification-area icons (QSystemTrayIcon) with an id, an icon, a
// tooltip and a menu of the `menu` plugin, named by resource id. Clicks on the icon go to the
// page's handler channel as {type, id, position, rect, button, buttonState}; clicks on the menu's
// items go the way of every menu item (see MenuService). Qt's tray reports no hover, so the
// closing of the icon's menu stands for the pointer leaving the icon: the channel then gets
// {type "Leave", id, position, rect}.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include <nlohmann/json.hpp>

#include "shell/plugins/menu/menu_service.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

class QSystemTrayIcon;

namespace tavrix::shell::plugins {

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(std::string id, bool show_menu_on_left_click);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const { return id_; }
  QSystemTrayIcon& icon() { return *icon_; }
  const std::shared_ptr<MenuNode>& menu() const { return menu_; }
  bool show_menu_on_left_click() const { return show_menu_on_left_click_; }

 private:
  friend class TrayService;
  std::string id_;
  std::unique_ptr<QSystemTrayIcon, QtObjectDeleter> icon_;
  std::shared_ptr<MenuNode> menu_;  // kept alive while it is the icon's menu
  bool show_menu_on_left_click_;
  std::optional<double> channel_;
  ChannelSend send_;
  std::string owner_;  // the window whose page made the icon
  QMetaObject::Connection menu_closed_;
};

class TrayService : public PluginService {
 public:
  explicit TrayService(ResourceTable& resources);

  bool handle(PluginCall& call) override;
  // Removes every tray icon the page of that window made.
  void page_reset(const std::string& label) override;

 private:
  util::Result<nlohmann::ordered_json> run(const PluginCall& call);
  util::Result<nlohmann::ordered_json> create(const PluginCall& call);
  util::Status set_menu(TrayIcon& tray, const nlohmann::json& menu);
  util::Status set_icon(TrayIcon& tray, const nlohmann::json& icon);
  std::shared_ptr<TrayIcon> by_id(const std::string& id) const;

  ResourceTable& resources_;
  // Tray ids to resource ids; an entry whose resource was closed counts as gone.
  std::map<std::string, ResourceTable::Rid> ids_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tavrix::shell::plugins
