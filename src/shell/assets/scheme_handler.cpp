/*
 * Answers page requests on the app's own scheme from the embedded files. A request must pass the
 * origin check and then the method check before its path is resolved to a key, the file unpacked
 * and the bytes sent with their content type. A step that fails ends the job with its own error
 * code.
 */
#include "shell/assets/scheme_handler.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/assets/asset_lookup.hpp"
#include "shell/startup/trace.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {
constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::assets";
}

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost) && url.port() == -1 &&
         url.userInfo().isEmpty();
}

QUrl app_url(const QString& page) {
  return QUrl(QStringLiteral("%1://%2/").arg(QLatin1String(kAppScheme), QLatin1String(kAppHost)) + page);
}

AssetSchemeHandler::AssetSchemeHandler(const EmbeddedAssets& assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Kept encoded because lookup_asset decodes it; decoding here as well would turn "%2520" into a
  // space instead of "%20".
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  trace::mark("page requested");
  auto found = lookup_asset(path, [this](std::string_view key) { return assets_.find(key) != nullptr; });
  for (const auto& miss : found.misses) util::log::debug(kTarget, "asset {} not found, trying the next form", miss);
  if (!found.key) {
    util::log::debug(kTarget, "no asset answers {}", path);
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const auto* file = assets_.find(*found.key);
  auto plain = decompress(*file);
  if (!plain) {
    util::log::error(kTarget, "embedded asset {} does not decompress", *found.key);
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The reply is read after this function returns, so the buffer lives on the heap as the job's
  // child and holds its own copy of the bytes.
  auto* body = new QBuffer(job);
  body->setData(QByteArray(plain->data(), static_cast<qsizetype>(plain->size())));
  auto mime = mime_type_for(*found.key);
  job->reply(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())), body);
}

}  // namespace tavrix::shell
