#include "shell/startup/application.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QByteArrayList>
#include <QTimer>

#include <fmt/format.h>

#include "platform/detached_process.hpp"
#include "platform/paths.hpp"
#include "shell/assets/scheme_handler.hpp"
#include "shell/plugins/host/capability_data.hpp"
#include "shell/plugins/host/core_plugins.hpp"
#include "shell/shell.hpp"
#include "shell/startup/exit_signals.hpp"
#include "shell/startup/inspector_port.hpp"
#include "shell/startup/trace.hpp"
#include "util/async.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace tavrix::shell {
namespace {
constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::app";
}

struct Application::Parts {
  Handlers handlers;
  std::unique_ptr<Context> context;
  core::AppPaths paths;
  std::unique_ptr<QApplication> qt;
  std::unique_ptr<util::Runtime> runtime;
  std::unique_ptr<plugins::PluginHost> plugins;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<core::App> app;
  // Set by a restart request: the program and arguments to start once everything is torn down.
  std::optional<std::pair<std::string, std::vector<std::string>>> restart;
  Application::QuitRoutine quit;
  std::unique_ptr<ExitSignals> exit_signals;

  void run_quit(int code, const std::string& why) {
    if (quit) {
      quit(code, why);
    } else {
      QCoreApplication::exit(code);
    }
  }

  ~Parts() {
    if (runtime) runtime->stop();  // no worker may still post to the windows
    // The plugins' services may still refer to windows: they go first, and no page call can
    // reach them after that.
    if (shell) shell->hub().set_plugin_host(nullptr);
    plugins.reset();
    shell.reset();
    app.reset();
    if (restart) {
      if (auto st = platform::start_detached(restart->first, restart->second); !st)
        util::log::stderr_line(fmt::format("restarting failed: {} could not be started: {}", restart->first, st.error()));
    }
    exit_signals.reset();
    qt.reset();
  }
};

void prepare_web_engine() {
  // A web inspector endpoint whose port is taken is left off rather than handed to the web engine.
  if (auto dropped = drop_unavailable_inspector_endpoint()) util::log::stderr_line(*dropped);
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The main window is hidden most of the time; its page must keep polling at full rate.
  static const char* const kFlags[] = {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                       "--disable-backgrounding-occluded-windows"};
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  for (const char* flag : kFlags) {
    if (flags.split(' ').contains(QByteArray(flag))) continue;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

AppBuilder& AppBuilder::single_instance(InstanceCheck check) {
  single_instance_ = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::plugin(std::string name, std::function<util::Status(const PluginContext&)> init) {
  plugins_.push_back({std::move(name), std::move(init)});
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::function<CommandHandler(core::App&)> h) {
  handlers_.command = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<util::Status(core::App&, Shell&)> h) {
  handlers_.setup = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(std::function<void(core::App&, Shell&, const std::string&)> h) {
  handlers_.menu = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(std::function<bool(core::App&, Shell&, WebWindow&, WebWindow::Event)> h) {
  handlers_.window = std::move(h);
  return *this;
}

util::Result<std::unique_ptr<Application>> AppBuilder::build(int& argc, char** argv, Context context,
                                                             PathResolver resolve_paths) {
  std::unique_ptr<Application> built(new Application());
  built->parts_ = std::make_unique<Application::Parts>();
  auto& p = *built->parts_;
  p.handlers = std::move(handlers_);
  p.context = std::make_unique<Context>(std::move(context));

  prepare_web_engine();
  p.qt = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(p.context->config.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(p.context->config.version_text));
  // Hiding or closing the last window must not end the application; only the quit routine does.
  QApplication::setQuitOnLastWindowClosed(false);
  // From here on these signals end the application through its quit routine (taken up once the
  // message loop runs).
  std::string signal_error;
  p.exit_signals = ExitSignals::install([&p](int sig) { p.run_quit(0, signal_name(sig)); }, &signal_error);
  if (!p.exit_signals) util::log::stderr_line(fmt::format("exit signals are not watched: {}", signal_error));

  auto paths = resolve_paths(p.context->config);
  if (!paths) return util::error(paths.error());
  p.paths = *paths;
  // The folders of the user's settings, database and engine configuration are the user's alone
  // when the application makes them (a folder that exists keeps its mode). Whatever fails here,
  // the plugins that write there report.
  for (const auto* folder : {&p.paths.config_dir, &p.paths.data_dir, &p.paths.local_data_dir}) {
    if (auto st = util::create_directories(*folder, util::FileAccess::OwnerOnly); !st)
      util::log::warn(kTarget, "{}", st.error());
  }

  if (single_instance_) {
    auto outcome = single_instance_(*p.context, p.paths);
    if (!outcome) return util::error(outcome.error());
    if (*outcome == InstanceOutcome::HandedOver) {
      handed_over_ = true;
      return util::error("handed over to the running copy");
    }
  }

  p.runtime = std::make_unique<util::Runtime>();
  p.runtime->set_unhandled_exception_hook([](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      util::log::error(kTarget, "background task failed: {}", ex.what());
    } catch (...) {
      util::log::error(kTarget, "background task failed");
    }
  });
  p.shell = std::make_unique<Shell>(*p.context, p.paths);
  trace::mark("profile and scheme ready");
  try {
    p.plugins = std::make_unique<plugins::PluginHost>(
        plugins::builtin_capability_data(),
        plugins::ScopeFolders{p.paths.config_dir, p.paths.data_dir, p.paths.local_data_dir, p.paths.cache_dir,
                              p.paths.log_dir, platform::file_names_ignore_case()});
  } catch (const std::exception& e) {
    return util::error(fmt::format("permission table: {}", e.what()));
  }
  p.shell->hub().set_plugin_host(p.plugins.get());
  // The windows' pages start loading now: the web engine starts their renderers and fetches the
  // pages while the plugins and the application are set up. A page's calls wait for the message
  // loop, and with it for everything below.
  p.shell->create_configured_windows();

  // Menu clicks reach the back end's handler once the application exists.
  auto menu_event = [&p](const std::string& id) {
    if (p.app && p.handlers.menu) p.handlers.menu(*p.app, *p.shell, id);
  };
  auto exit_app = [&p](int code, bool restart) {
    if (restart) {
      std::vector<std::string> args;
      for (const auto& a : QCoreApplication::arguments()) args.push_back(a.toStdString());
      if (!args.empty()) args.erase(args.begin());
      p.restart.emplace(QCoreApplication::applicationFilePath().toStdString(), std::move(args));
    }
    // Behind the page's answer; the quit routine stops the engine and clears the proxy first.
    QTimer::singleShot(0, p.qt.get(), [&p, code, restart] { p.run_quit(code, restart ? "process restart" : "process exit"); });
  };
  PluginContext pc{*p.context, p.paths, *p.runtime, *p.plugins, *p.shell, p.shell->hub(), menu_event, exit_app};
  if (auto st = plugins::register_core_plugins(pc); !st) return util::error(st.error());
  for (const auto& plugin : plugins_) {
    if (!plugin.init) continue;
    if (auto st = plugin.init(pc); !st) return util::error(fmt::format("plugin {}: {}", plugin.name, st.error()));
  }

  p.app = std::make_unique<core::App>(p.context->config, *p.runtime, p.shell->hub(), p.paths, p.shell.get());
  trace::mark("plugins ready");
  if (p.handlers.command) p.shell->hub().set_command_handler(p.handlers.command(*p.app));
  if (p.handlers.window) {
    p.shell->set_window_event_handler([&p](WebWindow& w, WebWindow::Event e) {
      return p.handlers.window(*p.app, *p.shell, w, e);
    });
  }
  return built;
}

Application::~Application() = default;

core::App& Application::app() { return *parts_->app; }
void Application::set_quit_routine(QuitRoutine quit) { parts_->quit = std::move(quit); }
Shell& Application::shell() { return *parts_->shell; }

int Application::run(RunEventHandler on_run_event) {
  auto& p = *parts_;
  QTimer::singleShot(0, p.qt.get(), [&p, on_run_event] {
    trace::mark("event loop running");
    if (p.handlers.setup) {
      if (auto st = p.handlers.setup(*p.app, *p.shell); !st) {
        util::log::stderr_line(fmt::format("setup failed: {}", st.error()));
        std::_Exit(101);
      }
    }
    trace::mark("setup done");
    if (on_run_event) on_run_event(*p.app, *p.shell, RunEvent::Ready);
  });
  QObject::connect(p.qt.get(), &QCoreApplication::aboutToQuit, [&p, on_run_event] {
    if (on_run_event) on_run_event(*p.app, *p.shell, RunEvent::Exit);
  });
  return QApplication::exec();
}

}  // namespace tavrix::shell
