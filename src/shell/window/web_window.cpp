#include "shell/window/web_window.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "shell/assets/scheme_handler.hpp"
#include "shell/bridge/bridge_hub.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {

constexpr std::string_view kTarget = "tavrix_shell::window";

QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    util::log::error(kTarget, "resource {} missing", path.toStdString());
    return {};
  }
  return QString::fromUtf8(f.readAll());
}

}  // namespace

QString host_shim_source(const QString& window_label) {
  static const QString channel_js = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  static const QString shim_js = read_resource(QStringLiteral(":/tavrix/host_shim.js"));
  // JSON-encode the label as the one element of an array, then drop the brackets.
  QString label_json = QString::fromUtf8(QJsonDocument(QJsonArray{window_label}).toJson(QJsonDocument::Compact));
  label_json = label_json.mid(1, label_json.size() - 2);
  return QStringLiteral(
             "(function () {\n"
             "'use strict';\n"
             "if (window.location.protocol !== '%1:' || window.location.host !== '%2') return;\n"
             "const WINDOW_LABEL = %3;\n"
             "const QWebChannel = (function () {\n%4\nreturn QWebChannel;\n})();\n"
             "%5\n"
             "})();\n")
      .arg(QLatin1String(kAppScheme), QLatin1String(kAppHost), label_json, channel_js, shim_js);
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_app_origin(url)) return true;
  util::log::warn(kTarget, "refused navigation of a {} to {}", is_main_frame ? "page" : "frame",
                  url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  util::log::warn(kTarget, "refused to open a new window from a page");
  return nullptr;
}

WebWindow::WebWindow(const WindowOptions& o, QWebEngineProfile* profile, BridgeHub& hub, const QIcon& icon)
    : label_(o.label), devtools_allowed_(o.devtools) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(o.title);
  setWindowIcon(icon);
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
  if (o.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  if (o.maximizable && o.resizable) flags |= Qt::WindowMaximizeButtonHint;
  if (o.closable) flags |= Qt::WindowCloseButtonHint;
  setWindowFlags(flags);
  if (o.resizable) {
    resize(o.width, o.height);
  } else {
    setFixedSize(o.width, o.height);
  }

  page_ = new AppPage(profile, this);
  channel_ = new QWebChannel(page_);
  channel_->registerObject(QStringLiteral("tavrix"), hub.attach(label_, page_));
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  // A page's own window.close() closes its window as the close button would.
  connect(page_, &QWebEnginePage::windowCloseRequested, this, &QWidget::close, Qt::QueuedConnection);

  QWebEngineScript shim;
  shim.setName(QStringLiteral("tavrix-host-shim"));
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setRunsOnSubFrames(false);
  shim.setSourceCode(host_shim_source(label_));
  page_->scripts().insert(shim);

  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  view_->setContextMenuPolicy(o.devtools ? Qt::DefaultContextMenu : Qt::NoContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  page_->load(app_url(o.page));
}

WebWindow::~WebWindow() {
  if (devtools_window_) delete devtools_window_.data();
  if (on_event_) on_event_(*this, Event::Destroyed);
}

void WebWindow::bring_forward() {
  show();
  raise();
  activateWindow();
  if (isMinimized()) showNormal();
}

void WebWindow::open_devtools() {
  if (!devtools_allowed_) return;
  if (!devtools_window_) {
    auto* view = new QWebEngineView();
    view->setAttribute(Qt::WA_DeleteOnClose, true);
    view->setWindowTitle(windowTitle() + QStringLiteral(" - DevTools"));
    view->resize(1000, 700);
    page_->setDevToolsPage(view->page());
    devtools_window_ = view;
  }
  devtools_window_->show();
  devtools_window_->raise();
  devtools_window_->activateWindow();
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_event_ && !on_event_(*this, Event::CloseRequested)) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace tavrix::shell
