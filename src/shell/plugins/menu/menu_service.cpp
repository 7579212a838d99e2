/*
 * Builds menus from JSON descriptions and carries out the `menu` operations of a page on them. run
 * finds the node by its resource id and changes the Qt object and the tree of MenuNode objects
 * together. New nodes are built first and get their ids only when the whole request is good, so a
 * failed request leaves no ids behind. A click climbs from the item through its parents to their
 * page channels, then goes to the shared item handler. owners_ keeps the window label behind each
 * id, so that page_reset can close what a page made.
 */
#include "shell/plugins/menu/menu_service.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <fmt/format.h>

#include "shell/plugins/image/image_service.hpp"

namespace tavrix::shell::plugins {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// How deep a page may nest submenus in one description.
constexpr int kMaxDepth = 16;

// Read in both directions, by menu_kind_name and menu_kind_from_name. A new kind needs a row here,
// or its name comes out empty and pages cannot ask for it.
constexpr std::pair<MenuKind, std::string_view> kKindNames[] = {
    {MenuKind::Menu, "Menu"},         {MenuKind::MenuItem, "MenuItem"},     {MenuKind::Check, "Check"},
    {MenuKind::Submenu, "Submenu"},   {MenuKind::Predefined, "Predefined"}, {MenuKind::Icon, "Icon"},
};

// The predefined items that make sense outside a menu bar: a separator, and the window actions,
// which act on the window of the page that made the item.
enum class Predefined { Separator, Minimize, Maximize, Fullscreen, Hide, CloseWindow };
// These names are what a page writes in `item`. They are not the labels users see, which come from
// predefined_text: "Fullscreen" is shown as "Toggle Full Screen".
constexpr std::pair<Predefined, std::string_view> kPredefined[] = {
    {Predefined::Separator, "Separator"}, {Predefined::Minimize, "Minimize"}, {Predefined::Maximize, "Maximize"},
    {Predefined::Fullscreen, "Fullscreen"}, {Predefined::Hide, "Hide"},       {Predefined::CloseWindow, "CloseWindow"},
};
const char* predefined_text(Predefined p) {
  switch (p) {
    case Predefined::Minimize: return "Minimize";
    case Predefined::Maximize: return "Maximize";
    case Predefined::Fullscreen: return "Toggle Full Screen";
    case Predefined::Hide: return "Hide";
    case Predefined::CloseWindow: return "Close Window";
    // A separator has no label, and leaving the switch gives the empty text.
    case Predefined::Separator: break;
  }
  return "";
}

util::Result<std::string> text_arg(const json& args, const char* key, std::string_view what) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return util::error(fmt::format("invalid args `{}` for {}: expected a text", key, what));
  return it->get<std::string>();
}

util::Result<bool> bool_arg(const json& args, const char* key, std::string_view what) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return util::error(fmt::format("invalid args `{}` for {}: expected true or false", key, what));
  return it->get<bool>();
}

// Only reads the number. Whether it lies inside the menu is for the caller to decide, since
// `insert` and `remove_at` treat a position past the end differently.
util::Result<std::size_t> position_arg(const json& args, std::string_view what) {
  auto it = args.find("position");
  auto n = it == args.end() ? std::nullopt : whole_number(*it);
  if (!n) return util::error(fmt::format("invalid args `position` for {}: expected a whole number", what));
  // Caps the value where size_t is narrower than 64 bits, so that a huge position stays huge
  // instead of wrapping to a small one.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
}

// "CmdOrCtrl+Shift+Q" and the like as a Qt key sequence of one chord.
util::Result<QKeySequence> accelerator(const std::string& text) {
  // Each part between plus signs is trimmed and its modifier name put into Qt's spelling:
  // "CmdOrCtrl+Shift+Q" becomes "Ctrl+Shift+Q". Names are compared in lower case. "cmd" alone
  // means Meta, while the combined forms mean Ctrl.
  QStringList parts;
  for (const QString& raw : QString::fromStdString(text).split('+')) {
    QString token = raw.trimmed();
    QString lower = token.toLower();
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmdorcontrol" || lower == "commandorctrl" ||
        lower == "ctrl" || lower == "control")
      token = "Ctrl";
    else if (lower == "cmd" || lower == "command" || lower == "super" || lower == "meta")
      token = "Meta";
    else if (lower == "alt" || lower == "option")
      token = "Alt";
    else if (lower == "shift")
      token = "Shift";
    // A part that is no modifier passes unchanged, and Qt decides whether it is a key.
    parts << token;
  }
  static const QStringList kModifiers = {"Ctrl", "Meta", "Alt", "Shift"};
  QKeySequence seq = QKeySequence::fromString(parts.join('+'), QKeySequence::PortableText);
  // "Ctrl+Shift" is refused because its last part is a modifier, and "Ctrl+K, Ctrl+B" because it
  // holds two chords. The count is tested before seq[0] is read, as the sequence may be empty.
  if (text.empty() || kModifiers.contains(parts.last()) || seq.count() != 1 || seq[0].key() == Qt::Key_unknown ||
      seq[0].key() == 0)
    return util::error(fmt::format("invalid accelerator {}", json(text).dump()));
  return seq;
}

// The icon gets its own copy of the pixels, so it does not depend on the image resource staying
// open.
QIcon to_icon(const ImageResource& image) { return QIcon(QPixmap::fromImage(to_qimage(image))); }

// The pair [rid, kind] is the form that menu_node_of reads, so a page can send back what it got.
ordered_json ref_json(const MenuNode& node) { return ordered_json::array({node.rid(), menu_kind_name(node.kind())}); }

}  // namespace

std::string_view menu_kind_name(MenuKind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  return "";
}

// The match is exact, including upper and lower case.
std::optional<MenuKind> menu_kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKindNames)
    if (n == name) return k;
  return std::nullopt;
}

void QtObjectDeleter::operator()(QObject* object) const {
  if (!object) return;
  // Inside the event loop the object may be the one handling the current event (the menu whose
  // item was just clicked, when the page replaces it at once): it goes when that event is done.
  QThread* here = QThread::currentThread();
  // A plain delete is left for the case where the object belongs to this thread and no event loop
  // runs on it, since a deferred deletion would then have no loop to carry it out.
  if (object->thread() != here || here->loopLevel() > 0)
    object->deleteLater();
  else
    delete object;
}

MenuNode::MenuNode(MenuKind kind, std::string id) : kind_(kind), id_(std::move(id)) {}

MenuNode::~MenuNode() = default;

// A submenu has no action of its own in action_; its QMenu owns the one returned here, so it lives
// no longer than the menu.
QAction* MenuNode::action() const {
  if (action_) return action_.get();
  if (kind_ == MenuKind::Submenu && menu_) return menu_->menuAction();
  return nullptr;
}

// Each child is compared before the items below it, and the first match ends the search. If an id
// occurs twice, the earlier one in this order is found. The node's own id is not compared.
std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) const {
  for (const auto& child : children_) {
    if (child->id() == id) return child;
    if (auto below = child->find(id)) return below;
  }
  return nullptr;
}

// Compares objects, not ids. The recursion ends because check_attach lets no menu come to sit
// below itself.
bool MenuNode::contains(const MenuNode& other) const {
  if (&other == this) return true;
  return std::any_of(children_.begin(), children_.end(), [&](const auto& c) { return c->contains(other); });
}

// The handler lives in a shared object of its own, so the click connections can watch it through a
// weak pointer and need no pointer to the service.
MenuService::MenuService(ResourceTable& resources, WindowLookup windows, ItemHandler on_item)
    : resources_(resources), windows_(std::move(windows)), on_item_(std::make_shared<ItemHandler>(std::move(on_item))) {}

// Changes the function inside the shared object, so items built earlier use the new handler too,
// from their next click.
void MenuService::set_item_handler(ItemHandler handler) { *on_item_ = std::move(handler); }

// Reads a bare id or a pair [rid, kind]. With a pair the kind must fit the node: [7, "Check"]
// fails when node 7 is a Submenu. An array of another shape is kept whole as the id and ends in
// the error for an unknown resource.
util::Result<std::shared_ptr<MenuNode>> menu_node_of(const ResourceTable& resources, const json& ref) {
  json rid_value = ref;
  std::optional<MenuKind> kind;
  if (ref.is_array() && ref.size() == 2 && ref[1].is_string()) {
    rid_value = ref[0];
    kind = menu_kind_from_name(ref[1].get<std::string>());
    if (!kind) return util::error(fmt::format("unknown menu kind {}", ref[1].dump()));
  }
  auto rid = rid_number(rid_value);
  // The lookup is by type, so the id of another sort of resource, such as an image, gives null
  // here.
  auto node = rid ? resources.get<MenuNode>(*rid) : nullptr;
  if (!node) return util::error(fmt::format("no menu or menu item with resource id {}", rid_value.dump()));
  if (kind && *kind != node->kind())
    return util::error(fmt::format("resource {} is a {}, not a {}", *rid, menu_kind_name(node->kind()), menu_kind_name(*kind)));
  return node;
}

// Answers the operations in the list and returns false without a reply for others. The list and
// run belong together: run treats an operation it has not matched by its end as `set_icon`, so a
// new name needs its own branch there.
bool MenuService::handle(PluginCall& call) {
  static constexpr std::string_view kOps[] = {
      "new",          "append",          "prepend",         "insert",           "remove",
      "remove_at",    "items",           "get",             "text",             "set_text",
      "is_enabled",   "set_enabled",     "is_checked",      "set_checked",      "set_accelerator",
      "set_icon",     "popup",           "create_default",  "set_as_app_menu",  "set_as_help_menu_for_nsapp",
      "set_as_window_menu",              "set_as_windows_menu_for_nsapp"};
  if (std::find(std::begin(kOps), std::end(kOps), call.op) == std::end(kOps)) return false;
  // The lookups in run need an object, so other arguments count as empty.
  if (!call.args.is_object()) call.args = json::object();
  auto answer = run(call);
  if (answer)
    call.reply.ok(*answer);
  else
    call.reply.fail(answer.error());
  return true;
}

// The order of the branches carries the checks. Operations without a target come first, then the
// target is resolved, then those that need a container, and last those that need an item. Later
// branches rely on the earlier tests when they use menu() or action() without looking for null.
util::Result<ordered_json> MenuService::run(const PluginCall& call) {
  const auto& args = call.args;
  const std::string what = "menu|" + call.op;

  if (call.op == "set_as_app_menu" || call.op == "set_as_help_menu_for_nsapp" || call.op == "set_as_windows_menu_for_nsapp")
    return util::error(fmt::format("{} is only available on macOS", what));
  if (call.op == "set_as_window_menu")
    return util::error(fmt::format("{} is not supported: windows have no menu bar (use a tray menu or popup)", what));

  if (call.op == "new") {
    auto kind_name = text_arg(args, "kind", what);
    if (!kind_name) return util::error(kind_name.error());
    auto kind = menu_kind_from_name(*kind_name);
    if (!kind) return util::error(fmt::format("unknown menu kind {}", json(*kind_name).dump()));
    // Collects the nodes that build creates. They are registered only if the whole description is
    // good; otherwise they go away with this list and the page sees no ids.
    std::vector<std::shared_ptr<MenuNode>> fresh;
    auto node = build(*kind, args.value("options", json::object()), args.value("handler", json()), call, fresh, 0);
    if (!node) return util::error(node.error());
    register_nodes(fresh, call.window_label);
    // The id text is returned too, because it may have been generated.
    return ordered_json::array({(*node)->rid(), (*node)->id()});
  }
  if (call.op == "create_default") {
    auto menu = create_default(call);
    return ordered_json::array({menu->rid(), menu->id()});
  }

  auto target = node_of(args.value("rid", json()));
  if (!target) return util::error(target.error());
  // Refers into `target`, which lives to the end of the call and keeps the node alive meanwhile.
  const auto& node = *target;
  // The kind is optional. When given, looking the node up again as a pair tests that it fits.
  if (args.contains("kind")) {
    auto named = node_of(json::array({node->rid(), args["kind"]}));
    if (!named) return util::error(named.error());
  }
  const MenuKind kind = node->kind();

  if (call.op == "append" || call.op == "prepend" || call.op == "insert" || call.op == "remove" ||
      call.op == "remove_at" || call.op == "items" || call.op == "get" || call.op == "popup") {
    // From here on these operations can count on menu() not being null.
    if (!node->is_container()) return util::error(fmt::format("{} needs a Menu or Submenu, not a {}", what, menu_kind_name(kind)));
  }

  if (call.op == "append" || call.op == "prepend" || call.op == "insert") {
    std::size_t position = node->children().size();
    if (call.op == "prepend") position = 0;
    if (call.op == "insert") {
      auto p = position_arg(args, what);
      if (!p) return util::error(p.error());
      // A position equal to the count is allowed and means the end: in a menu of three items 3
      // appends and 4 is refused.
      if (*p > node->children().size())
        return util::error(fmt::format("position {} is past the end of the menu ({} items)", *p, node->children().size()));
      position = *p;
    }
    json items = args.value("items", json());
    // A single entry may come without a list around it. The pair [5, "Check"] is told from a list
    // of two entries by its text in second place, since an entry in a list is an object, a number
    // or an array.
    if (items.is_object() || (items.is_array() && items.size() == 2 && items[1].is_string())) items = json::array({items});
    if (!items.is_array()) return util::error(fmt::format("invalid args `items` for {}: expected a list", what));
    if (auto st = insert(node, items, position, call); !st) return util::error(st.error());
    return ordered_json();
  }
  if (call.op == "remove") {
    auto item = node_of(args.value("item", json()));
    if (!item) return util::error(item.error());
    const auto& kids = node->children();
    // Only direct children are searched, so an item of a submenu has to be removed through that
    // submenu.
    auto it = std::find(kids.begin(), kids.end(), *item);
    if (it == kids.end()) return util::error(fmt::format("item {} is not in this menu", (*item)->rid()));
    detach(node, static_cast<std::size_t>(it - kids.begin()));
    return ordered_json();
  }
  if (call.op == "remove_at") {
    auto p = position_arg(args, what);
    if (!p) return util::error(p.error());
    // A position past the end answers null and is not an error, unlike in `insert`.
    if (*p >= node->children().size()) return ordered_json();
    // A copy of the shared pointer, not a reference: detach takes the node out of children_, and
    // it must still be there for the answer.
    auto removed = node->children()[*p];
    detach(node, *p);
    return ref_json(*removed);
  }
  if (call.op == "items") {
    ordered_json list = ordered_json::array();
    for (const auto& child : node->children()) list.push_back(ref_json(*child));
    return list;
  }
  if (call.op == "get") {
    auto id = text_arg(args, "id", what);
    if (!id) return util::error(id.error());
    // Looks through the submenus as well. No match answers null, not an error.
    auto found = node->find(*id);
    return found ? ref_json(*found) : ordered_json();
  }
  if (call.op == "popup") {
    QWidget* window = nullptr;
    if (args.contains("window") && args["window"].is_string() && windows_) window = windows_(args["window"].get<std::string>());
    // The pointer position is the default when no `at` object is given.
    QPoint at = QCursor::pos();
    if (auto p = args.find("at"); p != args.end() && p->is_object()) {
      QPoint local(p->value("x", 0), p->value("y", 0));
      // The position counts from the window's top left corner when a window was found, else it is
      // taken as a screen position.
      at = window ? window->mapToGlobal(local) : local;
    }
    // popup returns at once, so the page gets its reply while the menu is still open.
    node->menu()->popup(at);
    return ordered_json();
  }

  // Every kind that passes this test has an action: a submenu that of its QMenu, the others their
  // own. The branches below therefore use action() without testing for null.
  if (kind == MenuKind::Menu) return util::error(fmt::format("{} needs a menu item, not a Menu", what));
  if (call.op == "text") return ordered_json(node->action()->text().toStdString());
  if (call.op == "set_text") {
    auto text = text_arg(args, "text", what);
    if (!text) return util::error(text.error());
    // The title belongs to the QMenu, and its menu action shows the same text, which is why `text`
    // can read it through action().
    if (kind == MenuKind::Submenu)
      node->menu()->setTitle(QString::fromStdString(*text));
    else
      node->action()->setText(QString::fromStdString(*text));
    return ordered_json();
  }
  if (call.op == "is_enabled") return ordered_json(node->action()->isEnabled());
  if (call.op == "set_enabled") {
    auto enabled = bool_arg(args, "enabled", what);
    if (!enabled) return util::error(enabled.error());
    node->action()->setEnabled(*enabled);
    return ordered_json();
  }
  if (call.op == "is_checked" || call.op == "set_checked") {
    // Tested for reading as well as writing, since other items have no checked state that means
    // something.
    if (kind != MenuKind::Check) return util::error(fmt::format("{} needs a Check item, not a {}", what, menu_kind_name(kind)));
    if (call.op == "is_checked") return ordered_json(node->action()->isChecked());
    auto checked = bool_arg(args, "checked", what);
    if (!checked) return util::error(checked.error());
    node->action()->setChecked(*checked);
    return ordered_json();
  }
  if (call.op == "set_accelerator") {
    if (kind != MenuKind::MenuItem && kind != MenuKind::Check && kind != MenuKind::Icon)
      return util::error(fmt::format("{} needs a MenuItem, Check or Icon item, not a {}", what, menu_kind_name(kind)));
    const json value = args.value("accelerator", json());
    // A null or missing accelerator removes the shortcut.
    if (value.is_null()) {
      node->action()->setShortcut(QKeySequence());
      return ordered_json();
    }
    if (!value.is_string()) return util::error(fmt::format("invalid args `accelerator` for {}: expected a text or null", what));
    auto seq = accelerator(value.get<std::string>());
    if (!seq) return util::error(seq.error());
    node->action()->setShortcut(*seq);
    return ordered_json();
  }
  // set_icon
  if (kind != MenuKind::Icon) return util::error(fmt::format("{} needs an Icon item, not a {}", what, menu_kind_name(kind)));
  const json value = args.value("icon", json());
  // A null or missing icon clears the one that is shown.
  if (value.is_null()) {
    node->action()->setIcon(QIcon());
    return ordered_json();
  }
  auto image = image_argument(value, resources_);
  if (!image) return util::error(image.error());
  node->action()->setIcon(to_icon(**image));
  return ordered_json();
}

// Makes one node from its description, then its items by way of entry, which calls back here one
// level deeper. It only creates and links; ids are given later by register_nodes, to all nodes in
// `fresh` at once. On an error the caller drops `fresh`, and with it the nodes made so far.
util::Result<std::shared_ptr<MenuNode>> MenuService::build(MenuKind kind, const json& options, const json& handler,
                                                           const PluginCall& call,
                                                           std::vector<std::shared_ptr<MenuNode>>& fresh, int depth) {
  // The outermost node of `new` is at depth 0 and the entries given to `insert` start at 1. Depth
  // 16 still passes and 17 is refused, which bounds the recursion that a page can cause.
  if (depth > kMaxDepth) return util::error(fmt::format("menus nest deeper than {} levels", kMaxDepth));
  if (!options.is_object()) return util::error("invalid menu options: expected an object");
  const std::string what = fmt::format("a {}", menu_kind_name(kind));

  std::string id;
  if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
    if (!it->is_string()) return util::error(fmt::format("invalid args `id` for {}: expected a text", what));
    id = it->get<std::string>();
  } else {
    // The counter moves only when no id was given, so a description with ids of its own does not
    // use up numbers.
    id = fmt::format("menu-item-{}", next_id_++);
  }
  auto node = std::make_shared<MenuNode>(kind, id);

  // A handler passed beside the options wins over one inside them. Nested entries are built with a
  // null handler, so each uses only the one in its own description.
  const json& own_handler = handler.is_null() ? options.value("handler", json()) : handler;
  if (!own_handler.is_null()) {
    if (!own_handler.is_number()) return util::error(fmt::format("invalid args `handler` for {}: expected a channel id", what));
    node->channel_ = own_handler.get<double>();
    node->send_ = call.channel;
  }

  QString text;
  // A top-level Menu needs no text, and a predefined item has a label of its own unless the
  // description gives one.
  if (kind != MenuKind::Menu && kind != MenuKind::Predefined) {
    auto t = text_arg(options, "text", what);
    if (!t) return util::error(t.error());
    text = QString::fromStdString(*t);
  }
  bool enabled = true;
  if (auto it = options.find("enabled"); it != options.end() && !it->is_null()) {
    if (!it->is_boolean()) return util::error(fmt::format("invalid args `enabled` for {}: expected true or false", what));
    enabled = it->get<bool>();
  }

  switch (kind) {
    case MenuKind::Menu:
    case MenuKind::Submenu: {
      // The menu gets no Qt parent, since the node alone owns it.
      node->menu_.reset(new QMenu(text));
      node->menu_->menuAction()->setEnabled(enabled);
      break;
    }
    case MenuKind::MenuItem:
    case MenuKind::Check:
    case MenuKind::Icon: {
      node->action_.reset(new QAction(text));
      node->action_->setEnabled(enabled);
      if (kind == MenuKind::Check) {
        // Only a checkable action can be checked, so this comes before the starting state is set.
        node->action_->setCheckable(true);
        if (auto it = options.find("checked"); it != options.end() && !it->is_null()) {
          if (!it->is_boolean()) return util::error(fmt::format("invalid args `checked` for {}: expected true or false", what));
          node->action_->setChecked(it->get<bool>());
        }
      }
      if (auto it = options.find("accelerator"); it != options.end() && !it->is_null()) {
        if (!it->is_string()) return util::error(fmt::format("invalid args `accelerator` for {}: expected a text", what));
        auto seq = accelerator(it->get<std::string>());
        if (!seq) return util::error(seq.error());
        node->action_->setShortcut(*seq);
        // Some platforms leave shortcuts out of context menus unless this is set.
        node->action_->setShortcutVisibleInContextMenu(true);
      }
      if (kind == MenuKind::Icon) {
        if (auto it = options.find("icon"); it != options.end() && !it->is_null()) {
          auto image = image_argument(*it, resources_);
          if (!image) return util::error(image.error());
          node->action_->setIcon(to_icon(**image));
        }
      }
      // Both pointers are weak. The node owns the action and the action's connection holds this
      // lambda, so a shared pointer to the node would keep it alive for good. The handler may be
      // gone when the service is, and is then passed on as null.
      std::weak_ptr<MenuNode> weak = node;
      std::weak_ptr<ItemHandler> on_item = on_item_;
      QObject::connect(node->action_.get(), &QAction::triggered, node->action_.get(), [weak, on_item] {
        // The locked pointer keeps the node alive for the whole click, even if a channel or the
        // handler lets go of it meanwhile.
        if (auto n = weak.lock()) clicked(n, on_item.lock());
      });
      break;
    }
    case MenuKind::Predefined: {
      auto name = options.find("item");
      if (name == options.end() || !name->is_string())
        return util::error("invalid args `item` for a Predefined item: expected the name of a predefined item");
      auto p = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                            [&](const auto& e) { return e.second == name->get<std::string>(); });
      if (p == std::end(kPredefined))
        return util::error(fmt::format("predefined menu item {} is not available", name->dump()));
      node->action_.reset(new QAction());
      if (p->first == Predefined::Separator) {
        node->action_->setSeparator(true);
        // Leaves before the label, the enabled state and the click connection, none of which apply
        // to a separator. The node is still added to `fresh` below.
        break;
      }
      QString label = QString::fromUtf8(predefined_text(p->first));
      // A `text` that is not a string is passed over and the standard label stays, whereas the
      // other kinds report it as an error.
      if (auto t = options.find("text"); t != options.end() && t->is_string()) label = QString::fromStdString(t->get<std::string>());
      node->action_->setText(label);
      node->action_->setEnabled(enabled);
      // The window is looked up by its label at each click, not when the item is built, so a
      // window that has closed since gives null and nothing happens. The lambda holds copies and
      // does not refer to the service. The click acts on the window directly and does not go
      // through clicked.
      QObject::connect(node->action_.get(), &QAction::triggered, node->action_.get(),
                       [windows = windows_, label_of_page = call.window_label, which = p->first] {
                         QWidget* w = windows ? windows(label_of_page) : nullptr;
                         if (!w) return;
                         switch (which) {
                           case Predefined::Minimize: w->showMinimized(); break;
                           case Predefined::Maximize: w->isMaximized() ? w->showNormal() : w->showMaximized(); break;
                           case Predefined::Fullscreen: w->isFullScreen() ? w->showNormal() : w->showFullScreen(); break;
                           case Predefined::Hide: w->hide(); break;
                           case Predefined::CloseWindow: w->close(); break;
                           case Predefined::Separator: break;
                         }
                       });
      break;
    }
  }
  // A container is added before its items, so parents stand before their new children in `fresh`.
  fresh.push_back(node);

  if (node->is_container()) {
    const json items = options.value("items", json::array());
    if (!items.is_array()) return util::error(fmt::format("invalid args `items` for {}: expected a list", what));
    for (const auto& e : items) {
      auto child = entry(e, call, fresh, depth + 1);
      if (!child) return util::error(child.error());
      // Each child is attached before the next is tested, so an existing item listed twice is
      // found among the children already there.
      if (auto st = check_attach(node, *child); !st) return util::error(st.error());
      // If a later entry fails, this new menu is dropped. An item made earlier then keeps an
      // expired entry in parents_, which clicked skips and the next detach clears away.
      attach(node, *child, node->children().size());
    }
  }
  return node;
}

// Yields the node for one entry of an item list. A reference gives the existing node, which is not
// added to `fresh` because it already has an id. An object is built new, and its kind may be left
// out.
util::Result<std::shared_ptr<MenuNode>> MenuService::entry(const json& e, const PluginCall& call,
                                                           std::vector<std::shared_ptr<MenuNode>>& fresh, int depth) {
  if (e.is_array() || e.is_number()) return node_of(e);  // made before: [rid, kind] or a rid
  if (!e.is_object()) return util::error("invalid menu item: expected an item description or [rid, kind]");
  MenuKind kind = MenuKind::MenuItem;
  // Without a kind in text form the keys decide, in this order: `item`, `items`, `checked`,
  // `icon`. An entry with both `checked` and `icon` thus becomes a Check, and one with none of
  // them a plain MenuItem.
  if (auto k = e.find("kind"); k != e.end() && k->is_string()) {
    auto named = menu_kind_from_name(k->get<std::string>());
    if (!named) return util::error(fmt::format("unknown menu kind {}", k->dump()));
    kind = *named;
  } else if (e.contains("item")) {
    kind = MenuKind::Predefined;
  } else if (e.contains("items")) {
    kind = MenuKind::Submenu;
  } else if (e.contains("checked")) {
    kind = MenuKind::Check;
  } else if (e.contains("icon")) {
    kind = MenuKind::Icon;
  }
  return build(kind, e, json(), call, fresh, depth);
}

// Must pass before each attach, which tests nothing itself. A top-level Menu is refused because it
// has no action to stand for it in a parent.
util::Status MenuService::check_attach(const std::shared_ptr<MenuNode>& parent, const std::shared_ptr<MenuNode>& child) {
  if (child->kind() == MenuKind::Menu)
    return util::error("a Menu cannot be an item of another menu (use a Submenu)");
  // Covers the child being the parent itself as well as the parent sitting deeper inside it. If A
  // holds B, putting A into B would close a ring in which find and contains never end and the
  // shared pointers never let go.
  if (child->contains(*parent)) return util::error("a menu cannot contain itself");
  const auto& kids = parent->children();
  // An item may sit in several menus but once in each. A Qt menu lists an action only once, so a
  // second entry would put children_ out of step with what is shown.
  if (std::find(kids.begin(), kids.end(), child) != kids.end())
    return util::error(fmt::format("item {} is already in this menu", json(child->id()).dump()));
  return {};
}

util::Status MenuService::insert(const std::shared_ptr<MenuNode>& parent, const json& items, std::size_t position,
                                 const PluginCall& call) {
  // Everything is built and checked first, so that a bad entry leaves the menu as it was.
  std::vector<std::shared_ptr<MenuNode>> fresh;
  std::vector<std::shared_ptr<MenuNode>> children;
  for (const auto& e : items) {
    // Depth counts from the description, not from how deep the parent itself already sits.
    auto child = entry(e, call, fresh, 1);
    if (!child) return util::error(child.error());
    if (auto st = check_attach(parent, *child); !st) return util::error(st.error());
    // Nothing is attached until all entries are built, so check_attach cannot see a repeat within
    // the same request and it has to be looked for here.
    if (std::find(children.begin(), children.end(), *child) != children.end())
      return util::error(fmt::format("item {} is given twice", json((*child)->id()).dump()));
    children.push_back(*child);
  }
  register_nodes(fresh, call.window_label);
  // Moving on by one keeps the given order: X and Y inserted at 1 into A, B give A, X, Y, B.
  for (const auto& child : children) attach(parent, child, position++);
  return {};
}

void MenuService::register_nodes(const std::vector<std::shared_ptr<MenuNode>>& nodes, const std::string& owner) {
  // Forget the owners of menus the pages have closed since.
  std::erase_if(owners_, [this](const auto& entry) { return !resources_.get<MenuNode>(entry.first); });
  // Nested nodes get an id too, so a page can reach an item it described inside a menu. The table
  // shares ownership, and the label noted here is what page_reset looks for.
  for (const auto& node : nodes) {
    node->rid_ = resources_.add(node);
    owners_[node->rid_] = owner;
  }
}

// Closes the ids made under this window label. A node that is still a child of a living menu stays
// in that menu, since the parent holds it as well; only its id goes.
void MenuService::page_reset(const std::string& label) {
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second == label) {
      resources_.close(it->first);
      // erase gives the next entry, so the loop must not step on in this branch.
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
}

// Links the two in three places that have to agree: the Qt menu, the parent's children_ and the
// child's parents_. It expects a pair that check_attach has accepted.
void MenuService::attach(const std::shared_ptr<MenuNode>& parent, const std::shared_ptr<MenuNode>& child,
                         std::size_t position) {
  auto& kids = parent->children_;
  position = std::min(position, kids.size());
  // insertAction puts the new action before the one now at this position, so it runs before
  // children_ shifts. At the end there is no such neighbour and the action is appended.
  if (position < kids.size())
    parent->menu()->insertAction(kids[position]->action(), child->action());
  else
    parent->menu()->addAction(child->action());
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(position), child);
  // The way back is weak, because the parent already owns the child and two owning links would
  // keep both alive.
  child->parents_.push_back(parent);
}

// Undoes attach in the same three places. The index is not tested here, so callers have to make
// sure that it is inside the list.
void MenuService::detach(const std::shared_ptr<MenuNode>& parent, std::size_t index) {
  auto& kids = parent->children_;
  // A copy keeps the child alive after its entry in children_ is erased, as parents_ is still to
  // be changed.
  auto child = kids[index];
  parent->menu()->removeAction(child->action());
  kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(index));
  auto& ps = child->parents_;
  ps.erase(std::remove_if(ps.begin(), ps.end(),
                          [&](const std::weak_ptr<MenuNode>& w) {
                            auto p = w.lock();
                            // Removes the link to this parent and, in passing, those to menus that
                            // no longer exist.
                            return !p || p == parent;
                          }),
           ps.end());
}

void MenuService::clicked(const std::shared_ptr<MenuNode>& node, const std::shared_ptr<ItemHandler>& on_item) {
  // The item's own channel, then those of the menus above it, each once.
  std::deque<std::shared_ptr<MenuNode>> queue{node};
  std::set<const MenuNode*> seen;
  // Each menu above gets the id of the clicked item, not its own.
  const ordered_json payload = node->id();
  while (!queue.empty()) {
    auto n = queue.front();
    queue.pop_front();
    if (!seen.insert(n.get()).second) continue;
    if (n->channel_ && n->send_) n->send_(*n->channel_, payload);
    for (const auto& w : n->parents_)
      if (auto p = w.lock()) queue.push_back(p);
  }
  // Called once per click, after the channels and whether or not one of them took it.
  if (on_item && *on_item) (*on_item)(node->id());
}

// Goes through the same build as a page's description, with the kinds left out: `items` makes
// "Window" a Submenu and `item` makes its entries Predefined. The result is one Menu holding one
// Submenu with four entries.
std::shared_ptr<MenuNode> MenuService::create_default(const PluginCall& call) {
  const json options = {{"items",
                         json::array({{{"text", "Window"},
                                       {"items", json::array({{{"item", "Minimize"}},
                                                              {{"item", "Maximize"}},
                                                              {{"item", "Separator"}},
                                                              {{"item", "CloseWindow"}}})}}})}};
  std::vector<std::shared_ptr<MenuNode>> fresh;
  // The result is used below without a test, because the description is fixed and depends on
  // nothing from the page. A change to it must keep to the names in kPredefined.
  auto menu = build(MenuKind::Menu, options, json(), call, fresh, 0);
  register_nodes(fresh, call.window_label);
  return *menu;
}

}  // namespace tavrix::shell::plugins
