// The app's own origin, tavrix://localhost: a secure custom scheme whose pages are served from the
// embedded front-end files.
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "shell/assets/embedded_assets.hpp"

namespace tavrix::shell {

inline constexpr char kAppScheme[] = "tavrix";
inline constexpr char kAppHost[] = "localhost";

// Registers the scheme with the web engine; must run before the QApplication exists.
void register_app_scheme();

// True for URLs of the app's own origin (tavrix://localhost, any path).
bool is_app_origin(const QUrl& url);

// The URL of a page below the app's root, e.g. app_url("index.html?windowTag=x").
QUrl app_url(const QString& page);

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const EmbeddedAssets& assets, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const EmbeddedAssets& assets_;
};

}  // namespace tavrix::shell
