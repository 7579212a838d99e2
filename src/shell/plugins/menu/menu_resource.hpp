// Menus and menu items that pages build through the `menu` plugin and name by resource id. A
// menu or submenu is a QMenu, every other item a QAction; they live on the GUI thread and are only
// touched there. A menu keeps its items alive; an item may sit in several menus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/host/plugin_api.hpp"

class QAction;
class QMenu;
class QObject;

namespace tavrix::shell::plugins {

enum class MenuKind { Menu, MenuItem, Check, Submenu, Predefined, Icon };

// The kind's name in arguments and answers ("Menu", "MenuItem", "Check", "Submenu",
// "Predefined", "Icon").
std::string_view menu_kind_name(MenuKind kind);
std::optional<MenuKind> menu_kind_from_name(std::string_view name);

// Deletes a Qt object on its own thread: through the event loop while one runs, else at once.
struct QtObjectDeleter {
  void operator()(QObject* object) const;
};

class MenuNode {
 public:
  MenuNode(MenuKind kind, std::string id);
  ~MenuNode();
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;

  MenuKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  ResourceTable::Rid rid() const { return rid_; }
  bool is_container() const { return kind_ == MenuKind::Menu || kind_ == MenuKind::Submenu; }

  // Menu and Submenu: the QMenu; otherwise null.
  QMenu* menu() const { return menu_.get(); }
  // What stands for this node inside a parent menu: the item's action, a submenu's menu action;
  // null for a top-level Menu.
  QAction* action() const;

  const std::vector<std::shared_ptr<MenuNode>>& children() const { return children_; }
  // Depth-first search below this node for an item of that id.
  std::shared_ptr<MenuNode> find(std::string_view id) const;
  // True when `other` is this node or sits somewhere below it.
  bool contains(const MenuNode& other) const;

 private:
  friend class MenuService;

  MenuKind kind_;
  std::string id_;
  ResourceTable::Rid rid_ = 0;
  std::unique_ptr<QMenu, QtObjectDeleter> menu_;
  std::unique_ptr<QAction, QtObjectDeleter> action_;
  std::vector<std::shared_ptr<MenuNode>> children_;
  std::vector<std::weak_ptr<MenuNode>> parents_;
  // The page channel that gets this item's clicks (or, on a menu, the clicks of every item below
  // it), with the sender of the page that made the node.
  std::optional<double> channel_;
  ChannelSend send_;
};

}  // namespace tavrix::shell::plugins
