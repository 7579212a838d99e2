// Start-up of the desktop application, up to the window message loop.
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDir>

#include "app/core_seam.hpp"
#include "app/entry.hpp"
#include "app/plugins.hpp"
#include "core/app/app_data.hpp"
#include "core/app/deep_link.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/engine/start_stop.hpp"
#include "core/net/network_service.hpp"
#include "platform/browser_launcher.hpp"
#include "platform/lan_address.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup/application.hpp"
#include "shell/startup/context_thread.hpp"
#include "util/log.hpp"

namespace tavrix::app {
namespace {

constexpr std::string_view kSetupTarget = "velmo_sing_box_lib::app::setup";
constexpr std::string_view kEventsTarget = "velmo_sing_box_lib::app::events";

// Subsystems that setup builds and that live until the run loop has ended.
struct SetupState {
  std::unique_ptr<core::engine::EngineControl> engine;
  std::unique_ptr<core::net::NetworkService> network;
  bool ready = false;                         // setup has run: later starts are handled at once
  std::vector<shell::InstanceMessage> early;  // later starts that came before setup
};

// Brings the main window forward, or any other window when it is gone.
void focus_main_window(shell::Shell& shell) {
  if (auto* main = shell.window(QStringLiteral("main"))) {
    main->bring_forward();
    util::log::info(core::kPluginsLogTarget, "[startup] second instance -> window visible=Ok({})", main->isVisible());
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

void show_main_window(shell::Shell& shell) {
  if (auto* main = shell.window(QStringLiteral("main"))) main->bring_forward();
}

void handle_second_instance(core::App& app, shell::Shell& shell, const shell::InstanceMessage& m) {
  core::on_second_instance(
      m.args, m.cwd,
      [&app, &shell](const std::string& payload) {
        if (auto data = app.app_data())
          core::handle_deep_link(payload, *data, app.events(), [&shell] { show_main_window(shell); });
      },
      [&shell] { focus_main_window(shell); });
}

// Makes this process the running copy, or hands its arguments to the running copy.
std::unique_ptr<shell::SingleInstance> start_single_instance(core::App& app, shell::Shell& shell, int argc,
                                                             char** argv, SetupState& state) {
  shell::InstanceMessage own;
  for (int i = 0; i < argc; ++i) own.args.emplace_back(argv[i]);
  own.cwd = QDir::currentPath().toStdString();
  const auto user = qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER")).toStdString();
  const auto name = QString::fromStdString(shell::instance_server_name(app.product().identifier, user));
  std::error_code ec;
  std::filesystem::create_directories(app.paths().config_dir, ec);
  const auto lock = QString::fromStdString((app.paths().config_dir / "instance.lock").string());
  auto guard = shell::SingleInstance::start(name, lock, own, [&app, &shell, &state](const shell::InstanceMessage& m) {
    if (!state.ready) {
      state.early.push_back(m);
      return;
    }
    handle_second_instance(app, shell, m);
  });
  if (guard->role() == shell::SingleInstance::Role::Failed)
    util::log::warn(core::kPluginsLogTarget, "[startup] single-instance guard unavailable: {}", guard->error());
  return guard;
}

util::Status setup_app(core::App& app, shell::Shell& shell, bool silent, SetupState& state) {
  util::log::info(kSetupTarget, "[startup] setup begins (version {})", app.product().version_text);
  app.manage_app_data(std::make_shared<core::AppData>());
  util::log::info(kSetupTarget, "[startup] AppData managed");
  state.engine = std::make_unique<core::engine::EngineControl>(app);
  auto* engine = state.engine.get();
  state.network = std::make_unique<core::net::NetworkService>(core::net::NetworkDeps{
      .runtime = app.runtime(),
      .app_data = app.app_data(),
      .engine_running = [engine] { return engine->runtime().snapshot().kind == core::engine::EngineStateKind::Running; },
      .stop_engine = [engine]() -> util::Task<util::Status> {
        co_await core::engine::engine_stop(engine->runtime(), engine->carrier());
        co_return util::Status{};
      },
      .config_json = app.paths().config_dir / "config.json",
      .whitelist_cache = app.paths().data_dir / "whitelist_cache.json",
      .lan_address = platform::make_lan_address(),
      .browser = platform::make_browser_launcher(),
  });
  app.wire(&state.engine->commands(), state.network.get());
  util::log::info(kSetupTarget, "[startup] engine control ready");
  // Refreshes the verified-domain list when it is stale; runs for the whole session.
  app.runtime().spawn([network = state.network.get()] { return network->refresh_whitelist(); });
  auto* main = shell.window(QStringLiteral("main"));
  if (main == nullptr) return util::error("main window missing");
  if (silent) {
    util::log::info(kSetupTarget, "[startup] silent start: main window stays hidden");
  } else {
    main->bring_forward();
    util::log::info(kSetupTarget, "[startup] main window shown");
  }
  state.ready = true;
  for (const auto& m : std::exchange(state.early, {})) handle_second_instance(app, shell, m);
  return {};
}

void handle_tray_menu_event(core::App&, shell::Shell&, const std::string& id) {
  util::log::warn(kEventsTarget, "menu item {} not handled", id);
}

bool handle_main_window_event(core::App&, shell::Shell&, shell::WebWindow& window, shell::WebWindow::Event e) {
  if (window.label() != QStringLiteral("main")) return true;
  // Until the tray exists there is no other way back to a hidden window: closing it quits.
  if (e == shell::WebWindow::Event::CloseRequested || e == shell::WebWindow::Event::Destroyed) QApplication::quit();
  return true;
}

void handle_run_event(core::App&, shell::Shell&, shell::RunEvent e) {
  if (e == shell::RunEvent::Ready) util::log::info(kEventsTarget, "[lifecycle] application ready");
  if (e == shell::RunEvent::Exit) util::log::info(kEventsTarget, "[exit] application exits");
}

}  // namespace

int run(int& argc, char** argv) {
  bool silent = false;
  for (int i = 1; i < argc; ++i) silent = silent || std::string_view(argv[i]) == "--silent";

  SetupState state;
  MigrationSet migrations = database_migrations();
  shell::AppBuilder builder;
  register_plugins(builder, migrations);
  builder.invoke_handler(make_command_handler)
      .setup([silent, &state](core::App& app, shell::Shell& shell) { return setup_app(app, shell, silent, state); })
      .on_menu_event(handle_tray_menu_event)
      .on_window_event(handle_main_window_event);

  std::optional<shell::Context> context;
  auto made = shell::run_on_own_thread(shell::kContextThreadStack,
                                       [&] { context = shell::create_generated_context(shell::builtin_assets()); });
  if (made.outcome == shell::ThreadRun::Outcome::NotStarted) {
    std::cerr << "unable to create thread with 8MiB stack: " << made.error << std::endl;
    return 101;
  }
  if (made.outcome == shell::ThreadRun::Outcome::Threw) {
    std::cerr << "the generated application context panicked during creation: " << made.error << std::endl;
    return 101;
  }

  auto app = builder.build(argc, argv, std::move(*context), resolve_app_paths);
  if (!app) {
    std::cerr << "building the application failed: " << app.error() << std::endl;
    return 101;
  }
  auto single_instance = start_single_instance((*app)->app(), (*app)->shell(), argc, argv, state);
  if (single_instance->role() == shell::SingleInstance::Role::Secondary) {
    (*app)->app().runtime().stop();
    return 0;
  }
  const int code = (*app)->run(handle_run_event);
  // Background tasks end before the subsystems they use go away, and those before the app.
  (*app)->app().runtime().stop();
  state.engine.reset();
  return code;
}

}  // namespace tavrix::app
