// The baseline of the footprint benchmark: what any desktop client built on this stack pays
// before it does anything of its own. One Qt WebEngine window on a page served from a secure
// custom scheme (from a folder), a web channel with one object that the page talks to, and a tray
// icon; the same web-engine flags, window size and persistent profile as the application.
//
//   footprint_bare_window PAGE_DIR PROFILE_DIR [CACHE_DIR]
//
// CACHE_DIR (default PROFILE_DIR/cache) holds the web engine's disk cache, as the application's
// cache folder does.
//
// Standard input takes the lines "hide" and "show" (the benchmark hides the window the way the
// application's close button does: the widget is hidden, the page lives on).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

class FolderScheme : public QWebEngineUrlSchemeHandler {
 public:
  FolderScheme(QString root, QObject* parent) : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QString path = job->requestUrl().path();
    if (path.isEmpty() || path == QStringLiteral("/")) path = QStringLiteral("/index.html");
    QFile file(root_ + path);
    if (path.contains(QStringLiteral("..")) || !file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray type = "application/octet-stream";
    if (path.endsWith(QStringLiteral(".html"))) type = "text/html";
    if (path.endsWith(QStringLiteral(".js"))) type = "text/javascript";
    if (path.endsWith(QStringLiteral(".css"))) type = "text/css";
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    job->reply(type, body);
  }

 private:
  QString root_;
};

}  // namespace

// The object the page reaches over the web channel.
class BareHost : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 public slots:
  QString invoke(const QString& cmd, const QString& args) { return cmd + QStringLiteral(":") + args; }
};

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PAGE_DIR PROFILE_DIR [CACHE_DIR]\n", argv[0]);
    return 2;
  }
  QWebEngineUrlScheme scheme("bare");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  flags += " --disable-background-timer-throttling --disable-renderer-backgrounding"
           " --disable-backgrounding-occluded-windows";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QString page_dir = QString::fromLocal8Bit(argv[1]);
  const QString profile_dir = QString::fromLocal8Bit(argv[2]);
  const QString cache_dir = argc > 3 ? QString::fromLocal8Bit(argv[3]) : profile_dir + QStringLiteral("/cache");

  auto* profile = new QWebEngineProfile(QStringLiteral("bare-footprint"), &app);
  profile->setPersistentStoragePath(profile_dir + QStringLiteral("/storage"));
  profile->setCachePath(cache_dir);
  profile->installUrlSchemeHandler("bare", new FolderScheme(page_dir, profile));

  QWebEngineView view;
  auto* page = new QWebEnginePage(profile, &view);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("host"), new BareHost(page));
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  channel_js.open(QIODevice::ReadOnly);
  QWebEngineScript shim;
  shim.setName(QStringLiteral("bare-channel"));
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setSourceCode(QString::fromUtf8(channel_js.readAll()));
  page->scripts().insert(shim);
  view.setPage(page);
  view.setWindowTitle(QStringLiteral("Bare"));
  view.setFixedSize(371, 600);
  page->load(QUrl(QStringLiteral("bare://localhost/index.html")));
  view.show();

  QPixmap icon(32, 32);
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    p.setBrush(QColor(0x00, 0x7a, 0xff));
    p.drawEllipse(2, 2, 28, 28);
  }
  QSystemTrayIcon tray{QIcon(icon)};
  tray.setToolTip(QStringLiteral("Bare"));
  tray.show();

  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf - 1);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    buf[n] = '\0';
    // The last word given wins.
    const char* hide = std::strstr(buf, "hide");
    const char* show = std::strstr(buf, "show");
    if (hide != nullptr && (show == nullptr || hide > show)) view.hide();
    if (show != nullptr && (hide == nullptr || show > hide)) view.show();
  });
  return QApplication::exec();
}

#include "bare_window.moc"
