/*
 * Builds a window whose page, bridge channel and view are wired together before the first load,
 * and keeps that page on the app's origin. The page gets its host API from a script injected at
 * document creation, which host_shim_source() puts together. Dropped files and window activation
 * reach the page through hub_ as events under the window's label. Closing and destruction reach
 * the owner through on_event_, whose answer can hold back a close.
 */
#include "shell/window/web_window.hpp"

#include <utility>

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "shell/assets/scheme_handler.hpp"
#include "shell/bridge/bridge_hub.hpp"
#include "shell/plugins/fs/fs_drop_grants.hpp"
#include "shell/plugins/fs/fs_paths.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {

constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::window";

QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    util::log::error(kTarget, "resource {} missing", path.toStdString());
    return {};
  }
  return QString::fromUtf8(f.readAll());
}

// The local files of a drag, or none when it carries anything else.
std::vector<std::filesystem::path> dragged_files(const QMimeData* mime) {
  std::vector<std::filesystem::path> out;
  if (mime == nullptr || !mime->hasUrls()) return out;
  for (const QUrl& url : mime->urls()) {
    // One link that is not a local file discards the whole list, and the drag is then left to the
    // web engine.
    if (!url.isLocalFile()) return {};
    // Handed over as UTF-16, so that the path does not depend on the platform's narrow encoding.
    out.emplace_back(url.toLocalFile().toStdU16String());
  }
  return out;
}

// A view that takes drops of local files itself (the page gets them as an event of the host)
// instead of letting the web engine open the file.
class DropView : public QWebEngineView {
 public:
  explicit DropView(WebWindow* window) : QWebEngineView(window), window_(window) {}

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    // Decided once on entry; move, leave and drop follow this answer, so a drag is handled either
    // here or by the web engine from start to end.
    files_ = !dragged_files(e->mimeData()).empty();
    if (!files_) return QWebEngineView::dragEnterEvent(e);
    e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (!files_) return QWebEngineView::dragMoveEvent(e);
    e->acceptProposedAction();
  }
  void dragLeaveEvent(QDragLeaveEvent* e) override {
    if (!std::exchange(files_, false)) QWebEngineView::dragLeaveEvent(e);
  }
  void dropEvent(QDropEvent* e) override {
    if (!std::exchange(files_, false)) return QWebEngineView::dropEvent(e);
    auto files = dragged_files(e->mimeData());
    e->acceptProposedAction();
    // Qt gives the position in logical pixels and the event carries physical ones: at a ratio of
    // 1.5, (100, 40) becomes (150, 60).
    const qreal ratio = devicePixelRatioF();
    window_->files_dropped(files, (e->position() * ratio).toPoint());
  }

 private:
  WebWindow* window_;
  bool files_ = false;
};

}  // namespace

QString host_shim_source(const QString& window_label) {
  static const QString channel_js = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  static const QString shim_js = read_resource(QStringLiteral(":/tavrix/host_shim.js"));
  // JSON-encode the label as the one element of an array, then drop the brackets.
  QString label_json = QString::fromUtf8(QJsonDocument(QJsonArray{window_label}).toJson(QJsonDocument::Compact));
  // ["main"] becomes "main" with its quotes kept, which is a JavaScript string literal with
  // special characters already escaped.
  label_json = label_json.mid(1, label_json.size() - 2);
  // One arg() call fills in all five values in a single pass, so a "%1" inside an inserted script
  // is left as it stands; chained calls would replace it. The function around the code keeps the
  // label and QWebChannel out of the page's globals.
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
  // The logged address loses its user info, query and fragment, which can carry private data.
  util::log::warn(kTarget, "refused navigation of a {} to {}", is_main_frame ? "page" : "frame",
                  url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  util::log::warn(kTarget, "refused to open a new window from a page");
  // Null tells the web engine that no page takes the request, so nothing opens.
  return nullptr;
}

WebWindow::WebWindow(const WindowOptions& o, QWebEngineProfile* profile, BridgeHub& hub, const QIcon& icon)
    : label_(o.label), devtools_allowed_(o.devtools), hub_(hub) {
  // Closing only hides the window; the object lives until it is deleted, and Destroyed is sent
  // then.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(o.title);
  setWindowIcon(icon);
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
  if (o.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  // A window of fixed size gets no maximise button, even when maximizable is set.
  if (o.maximizable && o.resizable) flags |= Qt::WindowMaximizeButtonHint;
  if (o.closable) flags |= Qt::WindowCloseButtonHint;
  setWindowFlags(flags);
  if (o.resizable) {
    resize(o.width, o.height);
  } else {
    setFixedSize(o.width, o.height);
  }

  // The window owns the page and the page owns the channel, so both go when the window does.
  page_ = new AppPage(profile, this);
  channel_ = new QWebChannel(page_);
  channel_->registerObject(QStringLiteral("tavrix"), hub.attach(label_, page_));
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  // A page's own window.close() closes its window as the close button would.
  connect(page_, &QWebEnginePage::windowCloseRequested, this, &QWidget::close, Qt::QueuedConnection);

  QWebEngineScript shim;
  shim.setName(QStringLiteral("tavrix-host-shim"));
  // Document creation comes before the page's own scripts run, so they find the host API in place.
  // The main world is the one they share, and the one the channel was set for above.
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setRunsOnSubFrames(false);
  shim.setSourceCode(host_shim_source(label_));
  page_->scripts().insert(shim);

  view_ = new DropView(this);
  view_->setPage(page_);
  view_->setContextMenuPolicy(o.devtools ? Qt::DefaultContextMenu : Qt::NoContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  // Loading comes last: the channel and the shim must be in place before the document is created.
  page_->load(app_url(o.page));
}

WebWindow::~WebWindow() {
  // The DevTools view has no parent, so it must be deleted here. It deletes itself when the user
  // closes it, and the QPointer is null by then.
  if (devtools_window_) delete devtools_window_.data();
  // The handler runs inside the destructor: it can still read the label, but must not keep the
  // reference or delete the window again.
  if (on_event_) on_event_(*this, Event::Destroyed);
}

void WebWindow::bring_forward() {
  show();
  raise();
  activateWindow();
  // show() leaves a minimised window minimised, hence this extra step.
  if (isMinimized()) showNormal();
}

void WebWindow::open_devtools() {
  if (!devtools_allowed_) return;
  // Null on the first call and again after the user closed the view, so a new one is built; a view
  // still open is only brought to the front.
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

void WebWindow::files_dropped(const std::vector<std::filesystem::path>& paths, QPoint position) {
  // The grant comes before the event, so the page may read the files as soon as it hears of them.
  plugins::FileDropGrants::shared().grant(label_.toStdString(), paths);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : paths) list.push_back(plugins::path_to_utf8(p));
  const nlohmann::ordered_json payload = {{"paths", std::move(list)},
                                          {"position", {{"x", position.x()}, {"y", position.y()}}}};
  hub_.deliver_event(label_, QStringLiteral("tavrix://drag-drop"), QString::fromStdString(to_json_text(payload)));
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // Without a handler the close goes ahead; a handler that answers false keeps the window open.
  if (on_event_ && !on_event_(*this, Event::CloseRequested)) {
    event->ignore();
    return;
  }
  event->accept();
}

void WebWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // ActivationChange arrives when the window gains activation and when it loses it;
  // isActiveWindow() lets only the gain through.
  if (event->type() == QEvent::ActivationChange && isActiveWindow())
    hub_.deliver_event(label_, QStringLiteral("tavrix://focus"), QStringLiteral("null"));
}

}  // namespace tavrix::shell
