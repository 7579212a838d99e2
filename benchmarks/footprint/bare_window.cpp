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
// Standard input takes one command a line:
//   hide, show      the window is hidden the way the application's close button does (the widget
//                   is hidden, the page lives on) or shown again;
//   calls JSON      the page calls the host's no-op method with each command name of the JSON
//                   object, every so many milliseconds (its value); {} stops them;
//   quit            the program ends (and writes its record).
// With TAVRIX_TEST_TRACE_FILE set, the start's milestones and the page's calls are written there
// at exit, as the application does: "<CLOCK_MONOTONIC ns> mark|call <name>" a line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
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

// The same record as the application's (shell/startup/trace.hpp), kept here so that this program
// needs nothing of the application.
struct Trace {
  bool on = false;
  std::string file;
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::string>> entries;
  std::set<std::string> marked;

  static std::int64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  void mark(const char* what) {
    if (!on) return;
    std::lock_guard lock(mu);
    if (!marked.insert(what).second) return;
    entries.emplace_back(now(), std::string("mark ") + what);
  }
  void call(const QString& cmd) {
    if (!on) return;
    std::lock_guard lock(mu);
    entries.emplace_back(now(), "call " + cmd.toStdString());
  }
  void write() {
    if (!on) return;
    std::ofstream out(file, std::ios::trunc);
    for (const auto& [ns, what] : entries) out << ns << ' ' << what << '\n';
  }
};
Trace trace;

class FolderScheme : public QWebEngineUrlSchemeHandler {
 public:
  FolderScheme(QString root, QObject* parent) : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    trace.mark("page requested");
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

// The object the page reaches over the web channel: a no-op method, and the benchmark's orders.
class BareHost : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 public slots:
  QString invoke(const QString& cmd, const QString& args) {
    trace.call(cmd);
    return cmd + QStringLiteral(":") + args;
  }
 signals:
  void calls(const QString& table_json);
};

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PAGE_DIR PROFILE_DIR [CACHE_DIR]\n", argv[0]);
    return 2;
  }
  if (const char* file = std::getenv("TAVRIX_TEST_TRACE_FILE"); file && *file) {
    trace.on = true;
    trace.file = file;
  }
  trace.mark("main");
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
  trace.mark("profile and scheme ready");

  QWebEngineView view;
  auto* page = new QWebEnginePage(profile, &view);
  auto* channel = new QWebChannel(page);
  auto* host = new BareHost(page);
  channel->registerObject(QStringLiteral("host"), host);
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
  trace.mark("window shown");
  QTimer::singleShot(0, &app, [] { trace.mark("event loop running"); });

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
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buf, static_cast<qsizetype>(n));
    for (qsizetype eol = pending.indexOf('\n'); eol >= 0; eol = pending.indexOf('\n')) {
      const QByteArray line = pending.left(eol).trimmed();
      pending.remove(0, eol + 1);
      if (line == "hide") view.hide();
      if (line == "show") view.show();
      if (line == "quit") QCoreApplication::quit();
      if (line.startsWith("calls ")) Q_EMIT host->calls(QString::fromUtf8(line.mid(6)));
    }
  });
  const int code = QApplication::exec();
  trace.write();
  return code;
}

#include "bare_window.moc"
