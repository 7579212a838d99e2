// The shell's windows and desktop services on the GUI thread: the web profile with the app's
// scheme, the bridge hub, the windows by label, and core's ShellServices.
#pragma once

#include <map>
#include <memory>

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>

#include "core/app/app.hpp"
#include "shell/bridge/bridge_hub.hpp"
#include "shell/context/context.hpp"
#include "shell/startup/first_paint_gate.hpp"
#include "shell/window/web_window.hpp"

class QWebEngineProfile;

namespace tavrix::shell {

class AssetSchemeHandler;

class Shell : public QObject, public core::ShellServices {
  Q_OBJECT
 public:
  Shell(const Context& context, const core::AppPaths& paths, QObject* parent = nullptr);
  ~Shell() override;

  BridgeHub& hub() { return *hub_; }
  // Opens when the page of the window "main" reports its first paint (or after the limit).
  FirstPaintGate& first_paint() { return *first_paint_; }
  QWebEngineProfile* profile() const { return profile_; }

  // Window-event handler for every window this shell makes.
  void set_window_event_handler(WebWindow::EventHandler handler) { window_events_ = std::move(handler); }

  // The windows of the product configuration that are created at start-up (hidden unless the
  // configuration says visible).
  void create_configured_windows();
  WebWindow* window(const QString& label) const;
  WebWindow* create_web_window(const WindowOptions& options);

  // core::ShellServices
  void open_devtools() override;
  std::vector<std::uint8_t> tray_icon_png() const override;
  void set_native_window_theme(const std::string& window_label, const std::optional<std::string>& theme) override;
  util::Status open_directory(const std::string& path) override;
  void create_window(std::string label, std::string window_tag, std::string title,
                     std::function<void(util::Status)> done) override;

 private:
  const Context& context_;
  QWebEngineProfile* profile_;
  AssetSchemeHandler* scheme_handler_;
  BridgeHub* hub_;
  FirstPaintGate* first_paint_;
  QImage icon_image_;
  QIcon icon_;
  std::map<QString, QPointer<WebWindow>> windows_;
  WebWindow::EventHandler window_events_;
};

// The default window icon as a QImage (a deep copy of the RGBA pixels).
QImage to_qimage(const WindowIcon& icon);

}  // namespace tavrix::shell
