// Start-up of the desktop application, up to the window message loop.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDir>

#include "app/core_seam.hpp"
#include "app/entry.hpp"
#include "app/lifecycle.hpp"
#include "app/plugins.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "core/app/deep_link.hpp"
#include "core/app/setup_steps.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/net/http_client.hpp"
#include "core/net/network_service.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup/application.hpp"
#include "shell/startup/context_thread.hpp"
#include "shell/startup/trace.hpp"
#include "util/log.hpp"

namespace tavrix::app {
namespace {

// Without "--silent" the window is shown whatever else setup finds.
bool shown_at_once(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), core::setup::kSilentArg) == args.end();
}

// Ready: the lifecycle handling starts (before the page's first engine command, which the message
// loop takes up only after this). Exit: the last system-proxy clean-up.
void handle_run_event(core::App& app, shell::Shell&, shell::RunEvent e, SetupState& state,
                      std::unique_ptr<AppLifecycle>& lifecycle) {
  if (e == shell::RunEvent::Ready && state.engine && !lifecycle) {
    lifecycle = std::make_unique<AppLifecycle>(app, *state.engine);
    lifecycle->on_ready();
  }
  if (e == shell::RunEvent::Exit && lifecycle) lifecycle->on_exit();
}

}  // namespace

int run(int& argc, char** argv, const std::vector<std::string>& args) {
#ifdef TAVRIX_TEST_HOOKS
  // Development builds only: the footprint benchmark's record of the start and of the pages'
  // calls, written at exit.
  if (const char* file = std::getenv("TAVRIX_TEST_TRACE_FILE"); file && *file) shell::trace::enable(file);
#endif
  shell::trace::mark("main");
  SetupState state;
  state.args = args;

  MigrationSet migrations = database_migrations();
  shell::AppBuilder builder;
  register_plugins(builder, migrations, &state);
  builder.invoke_handler(make_command_handler)
      .setup([&state](core::App& app, shell::Shell& shell) { return setup_app(app, shell, state); })
      .on_menu_event([&state](core::App& app, shell::Shell& shell, const std::string& id) {
        handle_tray_menu_event(app, shell, state, id);
      })
      .on_window_event([&state](core::App& app, shell::Shell& shell, shell::WebWindow& w, shell::WebWindow::Event e) {
        return handle_main_window_event(app, shell, state, w, e);
      });

  std::optional<shell::Context> context;
  auto made = shell::run_on_own_thread(shell::kContextThreadStack,
                                       [&] { context = shell::create_generated_context(shell::builtin_assets()); });
  if (made.outcome == shell::ThreadRun::Outcome::NotStarted) {
    util::log::stderr_line(fmt::format("unable to create thread with 8MiB stack: {}", made.error));
    return 101;
  }
  if (made.outcome == shell::ThreadRun::Outcome::Threw) {
    util::log::stderr_line(fmt::format("the generated application context panicked during creation: {}", made.error));
    return 101;
  }

  auto app = builder.build(argc, argv, std::move(*context), resolve_app_paths);
  // A later start hands its arguments to the running copy inside the build, before the log and
  // the database are touched, and ends.
  if (builder.handed_over()) return 0;
  if (!app) {
    if (state.instance_refused) {
      util::log::stderr_line(app.error());
      return 1;
    }
    util::log::stderr_line(fmt::format("building the application failed: {}", app.error()));
    state.single_instance.reset();
    return 101;
  }
  if (state.single_instance && !state.single_instance->error().empty())
    util::log::warn(core::kPluginsLogTarget, "[startup] single-instance guard: {}", state.single_instance->error());
  state.deliver_instance = [&state, &core_app = (*app)->app(), &shell = (*app)->shell()](const shell::InstanceMessage& m) {
    on_instance_message(core_app, shell, state, m);
  };
  // The tray's "quit" and the destruction of "main": the quit routine on the GUI thread.
  state.quit = [&state, &core_app = (*app)->app()] { quit_application_blocking(core_app, state.engine.get()); };
  // SIGTERM, SIGINT, SIGHUP and the page's process exit and restart: the same routine, then the
  // exit with the code asked for.
  (*app)->set_quit_routine([&state, &core_app = (*app)->app()](int code, const std::string& why) {
    util::log::info(kEventsTarget, "[exit] {}: quitting", why);
    quit_application_blocking(core_app, state.engine.get(), [code](int) { QCoreApplication::exit(code); });
  });
  // A start without "--silent" shows its window (setup's own decision comes to the same): shown
  // now, before the message loop runs, the window system and the web view make their surfaces
  // while the page loads, as a bare web view's start does. The page draws nothing of the back
  // end's state before setup has run (its calls wait for the loop, and setup comes first).
  auto* main = (*app)->shell().window(QStringLiteral("main"));
  if (main != nullptr && shown_at_once(state.args)) {
    main->show();
    shell::trace::mark("window shown");
  }
  std::unique_ptr<AppLifecycle> lifecycle;
  const int code = (*app)->run([&state, &lifecycle](core::App& a, shell::Shell& shell, shell::RunEvent e) {
    handle_run_event(a, shell, e, state, lifecycle);
  });
  // Background tasks end before the subsystems they use go away, and those before the app. A
  // transfer still waiting on a server (an update download, say) is cancelled first, so the wait
  // for the blocking pool is short.
  core::net::cancel_all_transfers();
  (*app)->app().runtime().stop();
  lifecycle.reset();
  state.network.reset();
  state.engine.reset();
  state.deliver_instance = nullptr;
  state.single_instance.reset();
  shell::trace::write();
  return code;
}

}  // namespace tavrix::app
