#include "app/setup.hpp"

#include <chrono>

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>

#include <fmt/format.h>

#include "core/app/app_data.hpp"
#include "core/app/deep_link.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/engine/engine_logs.hpp"
#include "core/engine/start_stop.hpp"
#include "core/engine/tun/service_client.hpp"
#include "core/engine/tun/tun_road.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/network_service.hpp"
#include "core/net/url.hpp"
#include "core/lifecycle/proxy_cleanup.hpp"
#include "platform/browser_launcher.hpp"
#include "platform/lan_address.hpp"
#include "platform/scheme_registration.hpp"
#include "platform/system_proxy.hpp"
#include "shell/plugins/desktop/desktop_plugins.hpp"
#include "shell/shell.hpp"
#include "shell/startup/trace.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"
#include "util/u8path.hpp"

namespace tavrix::app {
namespace {

using core::setup::kSetupTarget;
using core::setup::kUtilsTarget;

std::uint64_t now_ms() { return core::setup::unix_millis(std::chrono::system_clock::now()); }

std::string visible_text(const QWidget& w) { return fmt::format("Ok({})", w.isVisible()); }

// "Qt" stands where the window framework's name goes in the captive check's User-Agent.
std::string system_language_tag() {
  QString name = QLocale::system().name();  // "en_US"; "C" when none is set
  name.replace(QLatin1Char('_'), QLatin1Char('-'));
  return name.toStdString();
}

void log_window_geometry(shell::WebWindow* main) {
  if (main == nullptr) {
    util::log::warn(kSetupTarget, "[window-geometry] main window not found during setup");
    return;
  }
  const double scale = main->devicePixelRatioF();
  const auto physical = [scale](QSize s) {
    return fmt::format("{}x{}", static_cast<int>(s.width() * scale), static_cast<int>(s.height() * scale));
  };
  std::string monitor = "none";
  if (const QScreen* screen = main->screen()) {
    const double s = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    monitor = fmt::format("name={} size={}x{} position={}x{} scale_factor={}", screen->name().toStdString(),
                          static_cast<int>(g.width() * s), static_cast<int>(g.height() * s),
                          static_cast<int>(g.x() * s), static_cast<int>(g.y() * s), s);
  }
  util::log::info(kSetupTarget, "[window-geometry] inner={} outer={} scale_factor={} monitor={}", physical(main->size()),
                  physical(main->frameGeometry().size()), scale, monitor);
}

void start_captive_host_check(core::App& app) {
  const auto endpoints = core::net::NetEndpoints::production();
  auto portal = core::net::parse_url(endpoints.captive_portal_url);
  if (!portal) {
    util::log::error(kSetupTarget, "captive-portal host not usable: {}", portal.error());
    return;
  }
  auto agent = core::setup::captive_user_agent(app.product().product_name, app.product().version_text, "Qt",
                                               system_language_tag());
  core::net::HttpOptions options;
  // Nothing waits for the answer, but a request that never ends would hold a blocking thread for
  // the rest of the session.
  options.timeout = std::chrono::seconds(30);
  options.ca_file = endpoints.ca_file;
  app.runtime().spawn([&app, url = "https://" + portal->host + "/", host = portal->host, agent, options] {
    return core::setup::captive_host_check(app.runtime(), url, host, agent, options);
  });
}

std::vector<std::string> deep_link_schemes(const core::App& app) {
  std::vector<std::string> out;
  const auto& plugins = app.product().plugins;
  if (!plugins.is_object() || !plugins.contains("deep-link")) return out;
  const auto& desktop = plugins["deep-link"].value("desktop", nlohmann::json::object());
  for (const auto& s : desktop.value("schemes", nlohmann::json::array()))
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

void tell_database_set_aside(const std::filesystem::path& aside, QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavrix"),
                              QStringLiteral("The subscription database was damaged and could not be read. Tavrix started "
                                             "with a new, empty one; the old file was kept at:\n\n%1")
                                  .arg(QString::fromStdString(util::path_text(aside))),
                              QMessageBox::Ok, parent != nullptr && parent->isVisible() ? parent : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setObjectName(QStringLiteral("database-set-aside"));
  box->show();
  util::log::info(kSetupTarget, "[database] told the user that the damaged database was kept at {}", util::path_text(aside));
}

// Setup's view of the TUN service: the service client of engine control.
class TunServiceClientOf : public core::setup::TunServiceClient {
 public:
  core::setup::TunServiceState query_service_state() override {
    using S = core::setup::TunServiceState;
    switch (client_.query_service_state()) {
      case core::egress::ServiceState::NotInstalled: return S::NotInstalled;
      case core::egress::ServiceState::Stopped: return S::Stopped;
      case core::egress::ServiceState::StartPending: return S::StartPending;
      case core::egress::ServiceState::StopPending: return S::StopPending;
      case core::egress::ServiceState::Running: return S::Running;
      case core::egress::ServiceState::Other: return S::Other;
    }
    return S::Other;
  }
  std::optional<std::string> stop_service() override {
    auto stopped = client_.stop_service();
    if (!stopped) return stopped.error();
    return std::nullopt;
  }

 private:
  core::engine::tun::ServiceClient client_;
};

void wire_engine_and_network(core::App& app, SetupState& state) {
  if (!state.tun_service) state.tun_service = std::make_unique<TunServiceClientOf>();
  state.engine = std::make_unique<core::engine::EngineControl>(app);
  auto* engine = state.engine.get();
  state.network = std::make_unique<core::net::NetworkService>(core::net::NetworkDeps{
      .runtime = app.runtime(),
      .app_data = app.app_data(),
      .engine_running = [engine] { return engine->runtime().snapshot().kind == core::engine::EngineStateKind::Running; },
      .stop_engine = [engine]() -> util::Task<util::Status> {
        (void)co_await core::engine::engine_stop(engine->runtime(), engine->carrier());
        co_return util::Status{};
      },
      .config_json = app.paths().config_dir / "config.json",
      .whitelist_cache = app.paths().data_dir / "whitelist_cache.json",
      .lan_address = platform::make_lan_address(),
      .browser = platform::make_browser_launcher(),
      .settings = settings_store(app, state),
      .staged_texts = state.staged_texts,
  });
  app.wire(&state.engine->commands(), state.network.get());
}

}  // namespace

SetupState::SetupState() = default;
SetupState::~SetupState() = default;

core::OpenStore settings_store(const core::App& app, const SetupState& state) {
  if (state.settings) return state.settings;
  return core::open_json_file_store(app.paths().data_dir / "settings.json");
}

platform::AutostartEntry autostart_entry(const core::ProductConfig& product) {
  return {product.product_name, QCoreApplication::applicationFilePath().toStdString(),
          {std::string(core::setup::kSilentArg)}};
}

util::Status setup_app(core::App& app, shell::Shell& shell, SetupState& state) {
  // 1. The updater, with the settings of the product configuration.
  auto updater = core::setup::updater_settings(app.product().plugins);
  if (!updater) return util::error(fmt::format("adding the updater failed: {}", updater.error()));
  state.updater = std::move(*updater);

  // 2, 3. The application record, then the engine state (inside engine control) and the network
  // services that the commands reach.
  app.manage_app_data(std::make_shared<core::AppData>());
  wire_engine_and_network(app, state);

  // 4. A TUN service left running by an earlier process.
  if (state.tun_service) {
    core::setup::stop_orphan_tun_service(*state.tun_service);
  } else {
    util::log::debug(kSetupTarget, "[service] no TUN service client in this build; orphan check skipped");
  }
  // DNS that an earlier TUN run left on its gateway (the service or this application was killed):
  // with the service stopped, a restore-only start of the service gives the interfaces their own
  // DNS back before the window shows (the elevated helper only when the service is not installed).
  if (auto& tun = state.engine->carrier().tun) tun->service().restore_dns_after_crash();

  // A system proxy that an earlier run set and never cleared (it was killed, or the machine lost
  // power): no engine of this process runs yet, so it points at nothing. Cleared before the window
  // shows "Not Connected".
  {
    auto system_proxy = platform::make_system_proxy(app.paths().data_dir);
    core::lifecycle::SystemProxyMark mark(app.paths().data_dir / core::lifecycle::kProxyMarkFileName);
    core::lifecycle::repair_proxy_left_behind(*system_proxy, mark);
  }

  // 5-9, 12 and 14 wait for the first paint of the main window's page (below): the first screen
  // needs none of them, and on a cold start their disk and network work (the log folder, the
  // shipped databases, the TLS libraries and certificates of the two requests, the autostart
  // entry) would compete with the page's own start.

  // 10, 11, 13. The window and the silent start.
  auto* main = shell.window(QStringLiteral("main"));
  log_window_geometry(main);
  const auto store = settings_store(app, state);
  const bool silent = core::setup::decide_silent(state.args, store, now_ms());
  if (main == nullptr) {
    util::log::warn(kSetupTarget, "[startup] no main window to show");
  } else {
    if (silent) {
      main->hide();
    } else {
      main->show();
      main->raise();
      main->activateWindow();
      shell::trace::mark("window shown");
    }
    util::log::info(kSetupTarget, "[startup] window visible={}", visible_text(*main));
  }

  // The database was damaged and set aside at this start: the user hears where it was kept, once
  // (a later start finds nothing to set aside). The box waits for no one.
  if (state.database_set_aside) tell_database_set_aside(*state.database_set_aside, main);

  // 15. Links opened while the program runs.
  state.on_open_url = [&app, &shell](const std::string& payload) {
    if (auto data = app.app_data())
      core::handle_deep_link(payload, *data, app.events(), [&shell] { show_main_window(shell); });
  };

  // 16. The link the program was started with.
  const std::vector<std::string> given(state.args.begin() + (state.args.empty() ? 0 : 1), state.args.end());
  core::setup::store_cold_start_deep_link(shell::plugins::deep_links_in(given, deep_link_schemes(app)), store,
                                          now_ms(), *app.app_data());

  state.ready = true;
  for (const auto& m : std::exchange(state.early, {})) on_instance_message(app, shell, state, m);
  shell.first_paint().after_first_paint([&app, &state] { after_first_paint(app, state); });
  return {};
}

void after_first_paint(core::App& app, SetupState& state) {
  // 5-7. Housekeeping in the configuration and log folders.
  core::setup::remove_legacy_cache_files(app.paths().config_dir);
  core::engine::prune_app_logs(app.paths().log_dir, std::chrono::system_clock::now());
  if (auto st = core::setup::copy_bundled_resources(app.paths().exe_dir / "resources", app.paths().config_dir); !st)
    util::log::error(kUtilsTarget, "Failed to copy database files: {}", st.error());

  // 8, 9. Background tasks nothing waits for.
  start_captive_host_check(app);
  if (state.network) app.runtime().spawn([network = state.network.get()] { return network->refresh_whitelist(); });

  // 12. The autostart entry.
  {
    auto autostart = platform::make_autostart(autostart_entry(app.product()));
    core::setup::migrate_autostart(settings_store(app, state),
                                   autostart ? util::Result<platform::Autostart*>(autostart->get())
                                             : util::Result<platform::Autostart*>(util::error(autostart.error())));
  }

  // 14. A per-user registration of the link scheme would shadow the installer's machine-wide one.
  const long rc = platform::make_scheme_registration()->delete_user_registration(std::string(core::kDeepLinkScheme));
  util::log::info(kSetupTarget, "[deep-link] HKCU cleanup rc={} (NSIS HKLM is authoritative)", rc);
}

void database_set_aside(shell::Shell& shell, SetupState& state, const std::filesystem::path& aside) {
  state.database_set_aside = aside;
  if (state.ready) tell_database_set_aside(aside, shell.window(QStringLiteral("main")));
}

void show_main_window(shell::Shell& shell) {
  auto* main = shell.window(QStringLiteral("main"));
  if (main == nullptr) return;
  if (main->isMinimized()) main->showNormal();
  main->show();
  main->raise();
  main->activateWindow();
}

void focus_main_window(shell::Shell& shell) {
  if (shell.window(QStringLiteral("main")) != nullptr) {
    auto* main = shell.window(QStringLiteral("main"));
    show_main_window(shell);
    util::log::info(core::kPluginsLogTarget, "[startup] second instance -> window visible={}", visible_text(*main));
    return;
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<shell::WebWindow*>(w)) {
      window->activateWindow();
      util::log::warn(core::kPluginsLogTarget, "[startup] second instance -> no main window, focused a fallback");
      return;
    }
  }
}

void on_instance_message(core::App&, shell::Shell& shell, SetupState& state, const shell::InstanceMessage& m) {
  if (!state.ready) {
    state.early.push_back(m);
    return;
  }
  core::on_second_instance(
      m.args, m.cwd,
      [&state](const std::string& payload) {
        if (state.on_open_url) state.on_open_url(payload);
      },
      [&shell] { focus_main_window(shell); });
}

MenuAction menu_action(const std::string& id) {
  if (id == "show") return MenuAction::Show;
  if (id == "quit") return MenuAction::Quit;
  if (id == "enable") return MenuAction::Ignore;
  return MenuAction::Unhandled;
}

std::string quoted_id(const std::string& id) { return util::debug_quoted(id); }

void handle_tray_menu_event(core::App&, shell::Shell& shell, SetupState& state, const std::string& id) {
  switch (menu_action(id)) {
    case MenuAction::Show:
      show_main_window(shell);
      break;
    case MenuAction::Quit:
      if (state.quit) state.quit();
      break;
    case MenuAction::Ignore:
      break;
    case MenuAction::Unhandled:
      util::log::warn(kEventsTarget, "menu item {} not handled", quoted_id(id));
      break;
  }
}

bool handle_main_window_event(core::App&, shell::Shell& shell, SetupState& state, shell::WebWindow& window,
                              shell::WebWindow::Event e) {
  const bool is_main = window.label() == QStringLiteral("main");
  if (e == shell::WebWindow::Event::CloseRequested) {
    if (!is_main) {
      // Other windows close for good; a later create_window makes a new one.
      window.deleteLater();
      return true;
    }
    util::log::info(kEventsTarget, "窗口关闭请求被重定向为最小化到托盘");
    if (auto* main = shell.window(QStringLiteral("main"))) main->hide();
    return false;
  }
  if (e == shell::WebWindow::Event::Destroyed) {
    if (is_main) {
      util::log::info(kEventsTarget, "主窗口被销毁，应用将退出");
      if (state.quit) state.quit();
    }
    util::log::info(kEventsTarget, "Destroyed");
  }
  return true;
}

}  // namespace tavrix::app
