// The page's `menu` plugin: menus, submenus, plain, check, icon and predefined items, built from
// the page's descriptions, named by resource id and changed in place. A click on an item sends
// the item's id to the page channels given for the item and the menus above it, and then to the
// application's menu handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugins/menu/menu_resource.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

class QWidget;

namespace tavrix::shell::plugins {

// The menu or item an argument names: a resource id, or [rid, kind] (the kind must match).
util::Result<std::shared_ptr<MenuNode>> menu_node_of(const ResourceTable& resources, const nlohmann::json& ref);

class MenuService : public PluginService {
 public:
  // The application-wide menu handler: gets the id of every clicked item, on the GUI thread,
  // after the page channels.
  using ItemHandler = std::function<void(const std::string& item_id)>;
  // The window of a label, or null. Predefined window items and `popup` use it.
  using WindowLookup = std::function<QWidget*(const std::string& label)>;

  explicit MenuService(ResourceTable& resources, WindowLookup windows = {}, ItemHandler on_item = {});

  void set_item_handler(ItemHandler handler);

  bool handle(PluginCall& call) override;
  // Closes every menu and item the page of that window made.
  void page_reset(const std::string& label) override;

 private:
  using Fresh = std::vector<std::shared_ptr<MenuNode>>;

  util::Result<nlohmann::ordered_json> run(const PluginCall& call);
  util::Result<std::shared_ptr<MenuNode>> node_of(const nlohmann::json& ref) const { return menu_node_of(resources_, ref); }
  // Builds a node (and the items described inside it) without giving it a resource id; every
  // node made is added to `fresh`, which gets its ids once the whole description was good.
  util::Result<std::shared_ptr<MenuNode>> build(MenuKind kind, const nlohmann::json& options,
                                                const nlohmann::json& handler, const PluginCall& call, Fresh& fresh,
                                                int depth);
  util::Result<std::shared_ptr<MenuNode>> entry(const nlohmann::json& entry, const PluginCall& call, Fresh& fresh,
                                                int depth);
  util::Status insert(const std::shared_ptr<MenuNode>& parent, const nlohmann::json& items, std::size_t position,
                      const PluginCall& call);
  void register_nodes(const Fresh& nodes, const std::string& owner);
  static util::Status check_attach(const std::shared_ptr<MenuNode>& parent, const std::shared_ptr<MenuNode>& child);
  static void attach(const std::shared_ptr<MenuNode>& parent, const std::shared_ptr<MenuNode>& child,
                     std::size_t position);
  static void detach(const std::shared_ptr<MenuNode>& parent, std::size_t index);
  static void clicked(const std::shared_ptr<MenuNode>& node, const std::shared_ptr<ItemHandler>& on_item);
  std::shared_ptr<MenuNode> create_default(const PluginCall& call);

  ResourceTable& resources_;
  WindowLookup windows_;
  // Shared with the items' click connections, which may outlive the service.
  std::shared_ptr<ItemHandler> on_item_;
  std::uint64_t next_id_ = 1;
  // The window whose page made each menu resource.
  std::map<ResourceTable::Rid, std::string> owners_;
};

}  // namespace tavrix::shell::plugins
