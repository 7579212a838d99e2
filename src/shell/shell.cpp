/*
 * Builds the web profile, bridge hub and first-paint gate that the application's windows rely on,
 * then creates the windows and tracks them by label. Windows come from the configuration at
 * start-up or from create_window, and both go through create_web_window, which registers them in
 * windows_ and forwards their events. A destroyed window leaves the map before the event handler
 * hears of it. The rest are small desktop services for core, such as the tray icon and opening
 * folders.
 */
#include "shell/shell.hpp"

#include <QBuffer>
#include <QMetaObject>
#include <QWebEngineProfile>

#include <fmt/format.h>

#include "core/app/open_directory.hpp"
#include "platform/folder_opener.hpp"
#include "shell/assets/scheme_handler.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::shell {
namespace {
constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::shell";

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(util::path_text(p)); }
}  // namespace

QImage to_qimage(const WindowIcon& icon) {
  // This image only borrows the icon's pixels, so the copy below is what lets the result outlive
  // the icon. Each row takes four bytes per pixel: 32 pixels make 128 bytes.
  QImage view(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
              static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888);
  return view.copy();
}

// The context is kept by reference and must outlive the shell. The profile, scheme handler, hub
// and gate are children of this object, which deletes them. A QApplication must already exist,
// since the icon needs a QPixmap.
Shell::Shell(const Context& context, const core::AppPaths& paths, QObject* parent)
    : QObject(parent), context_(context) {
  // A named profile keeps page storage (localStorage, IndexedDB) across runs.
  profile_ = new QWebEngineProfile(QString::fromStdString(context.config.identifier), this);
  profile_->setPersistentStoragePath(qpath(paths.local_data_dir / "webview"));
  profile_->setCachePath(qpath(paths.cache_dir / "webview"));
  scheme_handler_ = new AssetSchemeHandler(*context.assets, this);
  profile_->installUrlSchemeHandler(kAppScheme, scheme_handler_);
  hub_ = new BridgeHub(this);
  first_paint_ = new FirstPaintGate(kFirstPaintLimit, this);
  // Only the main window's first paint opens the gate; reports from other windows are ignored.
  hub_->set_first_paint_listener([gate = first_paint_](const QString& label) {
    if (label == QStringLiteral("main")) gate->painted();
  });
  icon_image_ = to_qimage(context.default_icon);
  icon_ = QIcon(QPixmap::fromImage(icon_image_));
}

Shell::~Shell() {
  // Windows go first, without the event handler: the application it reports to is going away.
  window_events_ = nullptr;
  // A Destroyed event erases from windows_, so the loop walks a separate map that such an event
  // cannot change. The windows must go here because the profile and hub they use are deleted
  // later, with the other children.
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : windows)
    if (w) delete w.data();
}

void Shell::create_configured_windows() {
  for (const auto& def : context_.config.windows) {
    // Entries marked not to be created at start-up are skipped.
    if (!def.create) continue;
    WindowOptions o;
    o.label = QString::fromStdString(def.label);
    o.title = QString::fromStdString(def.title);
    o.page = QString::fromStdString(def.url);
    o.width = static_cast<int>(def.width);
    o.height = static_cast<int>(def.height);
    o.resizable = def.resizable;
    o.maximizable = def.maximizable;
    o.minimizable = def.minimizable;
    o.closable = def.closable;
    o.devtools = def.devtools;
    auto* w = create_web_window(o);
    if (def.visible) w->bring_forward();
  }
}

// Gives null for an unknown label and also for a window already deleted, since the QPointer clears
// itself.
WebWindow* Shell::window(const QString& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

WebWindow* Shell::create_web_window(const WindowOptions& options) {
  auto* w = new WebWindow(options, profile_, *hub_, icon_);
  w->set_event_handler([this](WebWindow& win, WebWindow::Event e) {
    // Erased first, so a handler that looks the label up no longer finds the dying window.
    if (e == WebWindow::Event::Destroyed) windows_.erase(win.label());
    // Without a handler the answer to every event is true.
    return window_events_ ? window_events_(win, e) : true;
  });
  // Replaces any entry with the same label, so callers should check window() first, as
  // create_window does.
  windows_[options.label] = w;
  util::log::info(kTarget, "window {} created", options.label.toStdString());
  return w;
}

void Shell::open_devtools() {
  if (auto* w = window(QStringLiteral("main"))) w->open_devtools();
}

std::vector<std::uint8_t> Shell::tray_icon_png() const {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  icon_image_.save(&buffer, "PNG");
  return {png.begin(), png.end()};
}

void Shell::set_native_window_theme(const std::string&, const std::optional<std::string>&) {
  // The window frame follows the desktop's theme here; nothing to change, and nothing can fail.
}

util::Status Shell::open_directory(const std::string& path) {
  // The file manager of the desktop (Windows: the shell's folder view; Linux: xdg-open).
  return platform::open_folder(path);
}

// The work is queued to the GUI thread, even when called from it, so this returns before any
// window exists. The result comes through done, called once there on each path.
void Shell::create_window(std::string label, std::string window_tag, std::string title,
                          std::function<void(util::Status)> done) {
  QMetaObject::invokeMethod(
      this,
      [this, label = QString::fromStdString(label), tag = QString::fromStdString(window_tag),
       title = QString::fromStdString(title), done = std::move(done)] {
        // An existing window is brought forward and reported as success; the new title and tag are
        // not applied to it.
        if (auto* existing = window(label)) {
          existing->bring_forward();
          done({});
          return;
        }
        if (auto refused = core::window_label_refusal(label.toStdString())) {
          done(util::error(*refused));
          return;
        }
        WindowOptions o;
        o.label = label;
        o.title = title;
        // Percent-encoding keeps the tag a single query value: "a b&c" becomes "a%20b%26c", so the
        // & does not start another parameter.
        o.page = QStringLiteral("index.html?windowTag=") + QString::fromLatin1(QUrl::toPercentEncoding(tag));
        o.width = 800;
        o.height = 600;
        create_web_window(o)->bring_forward();
        done({});
      },
      Qt::QueuedConnection);
}

}  // namespace tavrix::shell
