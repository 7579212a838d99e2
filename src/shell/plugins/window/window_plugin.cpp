/*
 * Answers a page's window and monitor calls with Qt widgets and screens. The handler first serves
 * operations that need no window, then checks the name against a fixed list, finds the target
 * window by label and runs the matching branch. Positions and sizes leave here in physical pixels,
 * scaled up from Qt's logical ones. A theme set by a page is only stored per label in themes_, and
 * later theme queries read it back. It touches widgets throughout, so it has to run on the GUI
 * thread.
 */
#include "shell/plugins/window/window_plugin.hpp"

#include <cmath>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <fmt/format.h>

#include "shell/plugins/host/args.hpp"
#include "shell/window/web_window.hpp"

namespace tavrix::shell::plugins {
namespace {

using ojson = nlohmann::ordered_json;

ojson position(const QPoint& p, qreal scale) {
  return {{"x", std::lround(p.x() * scale)}, {"y", std::lround(p.y() * scale)}};
}
ojson size(const QSize& s, qreal scale) {
  return {{"width", std::lround(s.width() * scale)}, {"height", std::lround(s.height() * scale)}};
}

// Gives JSON null for a null screen, so a point outside every screen is a successful answer with
// no monitor, not an error.
ojson monitor(const QScreen* screen) {
  if (screen == nullptr) return nullptr;
  const qreal scale = screen->devicePixelRatio();
  // The work area comes from availableGeometry(), which leaves out space reserved by task bars and
  // panels; size and position describe the whole screen.
  return {{"name", screen->name().toStdString()},
          {"size", size(screen->geometry().size(), scale)},
          {"position", position(screen->geometry().topLeft(), scale)},
          {"workArea",
           {{"position", position(screen->availableGeometry().topLeft(), scale)},
            {"size", size(screen->availableGeometry().size(), scale)}}},
          {"scaleFactor", scale}};
}

// setFixedSize() makes the minimum and maximum equal. A window fixed in just one direction still
// differs in the other and counts as resizable.
bool is_resizable(const QWidget& w) { return w.minimumSize() != w.maximumSize(); }

std::string system_theme() {
  // Light text on the window background means a dark scheme.
  const QPalette p = QGuiApplication::palette();
  return p.color(QPalette::WindowText).lightness() > p.color(QPalette::Window).lightness() ? "dark" : "light";
}

}  // namespace

// Hidden windows are included, while top-level widgets of other classes fail the cast and are
// skipped. The pointers are borrowed, so don't keep them past the windows' lifetime.
std::vector<WebWindow*> all_web_windows() {
  std::vector<WebWindow*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* web = qobject_cast<WebWindow*>(w)) out.push_back(web);
  return out;
}

// A label that was never set and one reset with null both answer none.
std::optional<std::string> WindowPlugin::theme_of(const QString& label) const {
  auto it = themes_.find(label);
  return it == themes_.end() ? std::nullopt : it->second;
}

// True means the call has been answered, with a result or an error. False means the operation is
// unknown here and no reply was sent.
bool WindowPlugin::handle(PluginCall& call) {
  const auto& op = call.op;
  // Operations that need no window.
  if (op == "get_all_windows") {
    ojson labels = ojson::array();
    for (auto* w : all_web_windows()) labels.push_back(w->label().toStdString());
    call.reply.ok(labels);
    return true;
  }
  // The comma sends the reply first and then makes true the return value; the early exits below
  // use the same form.
  if (op == "primary_monitor") return call.reply.ok(monitor(QGuiApplication::primaryScreen())), true;
  if (op == "available_monitors") {
    ojson list = ojson::array();
    for (const QScreen* s : QGuiApplication::screens()) list.push_back(monitor(s));
    call.reply.ok(list);
    return true;
  }
  if (op == "cursor_position") {
    const QPoint p = QCursor::pos();
    const QScreen* s = QGuiApplication::screenAt(p);
    // Without a screen under the cursor the logical position is passed on unscaled.
    call.reply.ok(position(p, s ? s->devicePixelRatio() : 1.0));
    return true;
  }
  if (op == "monitor_from_point") {
    auto x = number_arg(call, "x");
    auto y = number_arg(call, "y");
    // When both coordinates are bad, the error for x is the one reported.
    if (!x || !y) return call.reply.fail(!x ? x.error() : y.error()), true;
    // Physical pixels in, logical point for Qt: screens share one scale here.
    const QScreen* primary = QGuiApplication::primaryScreen();
    // The inverse of position(): a physical x of 1500 at a scale of 1.5 becomes logical 1000. The
    // casts below drop any fraction.
    const qreal scale = primary ? primary->devicePixelRatio() : 1.0;
    call.reply.ok(monitor(QGuiApplication::screenAt(QPoint(static_cast<int>(*x / scale), static_cast<int>(*y / scale)))));
    return true;
  }

  // Keep this list in step with the branches below. A name listed here without its own branch
  // would fall into the last else and toggle maximize, and a branch whose name is not listed is
  // never reached.
  static const char* const kWindowOps[] = {
      "close",        "destroy",       "hide",          "show",           "minimize",        "set_focus",
      "set_theme",    "theme",         "title",         "scale_factor",   "inner_position",  "outer_position",
      "inner_size",   "outer_size",    "is_always_on_top", "is_closable", "is_decorated",    "is_enabled",
      "is_focused",   "is_fullscreen", "is_maximizable", "is_maximized",  "is_minimizable",  "is_minimized",
      "is_resizable", "is_visible",    "current_monitor", "start_dragging", "internal_toggle_maximize"};
  bool known = false;
  for (const char* k : kWindowOps) known = known || op == k;
  if (!known) return false;

  auto label_arg = optional_string_arg(call, "label");
  if (!label_arg) return call.reply.fail(label_arg.error()), true;
  // Without a label argument the call acts on the window it came from.
  const QString label = QString::fromStdString(label_arg->value_or(call.window_label));
  // An empty lookup_ is treated like an unknown label, because calling an empty std::function
  // would throw.
  QWidget* w = lookup_ ? lookup_(label) : nullptr;
  if (w == nullptr) return call.reply.fail(fmt::format("window not found: {}", label.toStdString())), true;
  const qreal scale = w->devicePixelRatioF();
  const auto flags = w->windowFlags();

  if (op == "close") {
    w->close();  // the window-event handler decides (the main window hides instead)
    call.reply.ok(nullptr);
  } else if (op == "destroy") {
    // Deletion waits for the event loop, so the reply below goes out while the window still
    // exists, even when a page destroys its own window.
    w->deleteLater();
    call.reply.ok(nullptr);
  } else if (op == "hide") {
    w->hide();
    call.reply.ok(nullptr);
  } else if (op == "show") {
    w->show();
    call.reply.ok(nullptr);
  } else if (op == "minimize") {
    w->showMinimized();
    call.reply.ok(nullptr);
  } else if (op == "set_focus") {
    // raise() changes the stacking order and activateWindow() asks for keyboard focus; neither
    // does the other's job.
    w->raise();
    w->activateWindow();
    call.reply.ok(nullptr);
  } else if (op == "set_theme") {
    auto it = call.args.find("value");
    // A missing value and null both clear the choice. Any other type or text is refused before
    // themes_ changes.
    if (it != call.args.end() && !it->is_null() && !(it->is_string() && (*it == "light" || *it == "dark")))
      return call.reply.fail(missing_key(call, "value", "\"light\", \"dark\" or null")), true;
    // The frame follows the desktop's theme; the choice is kept for `theme`.
    themes_[label] = (it == call.args.end() || it->is_null()) ? std::nullopt : std::optional(it->get<std::string>());
    call.reply.ok(nullptr);
  } else if (op == "theme") {
    call.reply.ok(theme_of(label).value_or(system_theme()));
  } else if (op == "title") {
    call.reply.ok(w->windowTitle().toStdString());
  } else if (op == "scale_factor") {
    call.reply.ok(scale);
  } else if (op == "inner_position") {
    // The top-left corner of the content area, whereas outer_position and outer_size use
    // frameGeometry(), which includes the title bar and borders.
    call.reply.ok(position(w->mapToGlobal(QPoint(0, 0)), scale));
  } else if (op == "outer_position") {
    call.reply.ok(position(w->frameGeometry().topLeft(), scale));
  } else if (op == "inner_size") {
    call.reply.ok(size(w->size(), scale));
  } else if (op == "outer_size") {
    call.reply.ok(size(w->frameGeometry().size(), scale));
  } else if (op == "is_always_on_top") {
    call.reply.ok(flags.testFlag(Qt::WindowStaysOnTopHint));
  } else if (op == "is_closable") {
    call.reply.ok(flags.testFlag(Qt::WindowCloseButtonHint));
  } else if (op == "is_decorated") {
    call.reply.ok(!flags.testFlag(Qt::FramelessWindowHint));
  } else if (op == "is_enabled") {
    call.reply.ok(w->isEnabled());
  } else if (op == "is_focused") {
    call.reply.ok(w->isActiveWindow());
  } else if (op == "is_fullscreen") {
    call.reply.ok(w->isFullScreen());
  } else if (op == "is_maximizable") {
    call.reply.ok(flags.testFlag(Qt::WindowMaximizeButtonHint));
  } else if (op == "is_maximized") {
    call.reply.ok(w->isMaximized());
  } else if (op == "is_minimizable") {
    call.reply.ok(flags.testFlag(Qt::WindowMinimizeButtonHint));
  } else if (op == "is_minimized") {
    call.reply.ok(w->isMinimized());
  } else if (op == "is_resizable") {
    call.reply.ok(is_resizable(*w));
  } else if (op == "is_visible") {
    call.reply.ok(w->isVisible());
  } else if (op == "current_monitor") {
    call.reply.ok(monitor(w->screen()));
  } else if (op == "start_dragging") {
    QWindow* handle = w->windowHandle();
    // There is no handle until the native window has been created, and startSystemMove() returns
    // false where the platform does not support it. Once started, the window system carries out
    // the move, so the reply does not wait for it to end.
    if (handle == nullptr || !handle->startSystemMove()) return call.reply.fail("the window cannot be moved now"), true;
    call.reply.ok(nullptr);
  } else {  // internal_toggle_maximize
    // Both the maximize button and a resizable size are needed, so a fixed-size window is refused
    // even if its flags offer the button.
    if (!flags.testFlag(Qt::WindowMaximizeButtonHint) || !is_resizable(*w))
      return call.reply.fail(fmt::format("window {} cannot be maximized", label.toStdString())), true;
    if (w->isMaximized()) {
      w->showNormal();
    } else {
      w->showMaximized();
    }
    call.reply.ok(nullptr);
  }
  return true;
}

}  // namespace tavrix::shell::plugins
