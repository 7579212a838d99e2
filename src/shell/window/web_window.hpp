// A window holding one web view on a page of the app's own origin, with the host bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QPoint>
#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

class QWebEngineView;
class QWebEngineProfile;
class QWebChannel;

namespace tavrix::shell {

class BridgeHub;

// A page that stays on the app's origin: navigation anywhere else is refused and no new window
// is opened from it.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

struct WindowOptions {
  QString label;
  QString title;
  QString page;  // below the app's root, e.g. "index.html?windowTag=x"
  int width = 800, height = 600;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool devtools = true;
};

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  enum class Event { CloseRequested, Destroyed };
  // For CloseRequested the answer says whether the window may close; otherwise it is ignored.
  using EventHandler = std::function<bool(WebWindow&, Event)>;

  WebWindow(const WindowOptions& options, QWebEngineProfile* profile, BridgeHub& hub, const QIcon& icon);
  ~WebWindow() override;

  const QString& label() const { return label_; }
  QWebEnginePage* page() const { return page_; }
  void set_event_handler(EventHandler handler) { on_event_ = std::move(handler); }

  // Shows the window, focuses it and brings it back from minimised.
  void bring_forward();
  void open_devtools();

  // Files dropped onto the page: this window's pages may read them from now on, and they get
  // the event "tavrix://drag-drop" with {paths, position} (position in physical pixels).
  void files_dropped(const std::vector<std::filesystem::path>& paths, QPoint position);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The page hears "tavrix://focus" each time the window becomes the active one.
  void changeEvent(QEvent* event) override;

 private:
  QString label_;
  bool devtools_allowed_;
  AppPage* page_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  BridgeHub& hub_;
  QPointer<QWidget> devtools_window_;
  EventHandler on_event_;
};

// The host shim for one window: Qt's qwebchannel.js and the bridge's page API, wrapped so that
// it does nothing outside the app's origin.
QString host_shim_source(const QString& window_label);

}  // namespace tavrix::shell
