// The application builder and the built application: plugins initialised in the order they were
// added, the handlers of commands, setup, menus, windows and run events, and the run loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.hpp"
#include "core/events.hpp"
#include "shell/bridge/bridge_hub.hpp"
#include "shell/context/context.hpp"
#include "shell/plugins/host/plugin_host.hpp"
#include "shell/window/web_window.hpp"
#include "util/result.hpp"

namespace tavrix::util {
class Runtime;
}

namespace tavrix::shell {

class Shell;

enum class RunEvent { Ready, ExitRequested, Exit };

// What a plugin's init gets when the application is built (GUI thread, in the plugins' order).
// See shell/plugins/host/plugin_host.hpp for how a plugin registers its service and what it may use.
struct PluginContext {
  const Context& context;
  const core::AppPaths& paths;
  util::Runtime& runtime;
  plugins::PluginHost& host;
  Shell& shell;
  core::EventSink& events;
  std::function<void(const std::string& item_id)> menu_event;
  // Ends the application with that exit code through its normal exit (queued behind the events
  // already waiting, such as a page's answer); with restart, a new copy is started after the
  // clean-up. GUI thread.
  std::function<void(int code, bool restart)> exit_app;
};

struct Plugin {
  std::string name;
  std::function<util::Status(const PluginContext&)> init;
};

struct Handlers {
  std::function<CommandHandler(core::App&)> command;  // makes the command handler once App exists
  std::function<util::Status(core::App&, Shell&)> setup;
  std::function<void(core::App&, Shell&, const std::string& item_id)> menu;
  std::function<bool(core::App&, Shell&, WebWindow&, WebWindow::Event)> window;
};

using PathResolver = std::function<util::Result<core::AppPaths>(const core::ProductConfig&)>;

// The single-instance facility, the first of the plugins. It runs in the build step before
// anything that touches the user's files (the web engine's storage, the log, the database):
// Continue makes this process the application; HandedOver means the running copy took this
// start's arguments, and the build stops (AppBuilder::handed_over, exit code 0); an error means
// this start may neither hand over nor run, and the build stops with it.
enum class InstanceOutcome { Continue, HandedOver };
using InstanceCheck = std::function<util::Result<InstanceOutcome>(const Context&, const core::AppPaths&)>;
using RunEventHandler = std::function<void(core::App&, Shell&, RunEvent)>;

class Application;

class AppBuilder {
 public:
  AppBuilder& single_instance(InstanceCheck check);
  AppBuilder& plugin(std::string name, std::function<util::Status(const PluginContext&)> init);
  AppBuilder& invoke_handler(std::function<CommandHandler(core::App&)> h);
  AppBuilder& setup(std::function<util::Status(core::App&, Shell&)> h);
  AppBuilder& on_menu_event(std::function<void(core::App&, Shell&, const std::string&)> h);
  AppBuilder& on_window_event(std::function<bool(core::App&, Shell&, WebWindow&, WebWindow::Event)> h);

  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Builds the application: the Qt application and web engine, the paths, the plugins in order,
  // the shell and core's App. argc/argv must outlive the application. Fails with the reason.
  util::Result<std::unique_ptr<Application>> build(int& argc, char** argv, Context context, PathResolver paths);
  // The last build stopped because the running copy took this start's arguments.
  bool handed_over() const { return handed_over_; }

 private:
  InstanceCheck single_instance_;
  bool handed_over_ = false;
  std::vector<Plugin> plugins_;
  Handlers handlers_;
};

class Application {
 public:
  ~Application();
  // Runs the message loop; when it is ready: the configured windows, then setup, then the
  // run-event handler's Ready. Returns the exit code asked for.
  int run(RunEventHandler on_run_event);

  core::App& app();
  Shell& shell();

  // The application's quit routine: it ends the work and asks the loop to exit with that code.
  // SIGTERM, SIGINT and SIGHUP (code 0) and the page's process exit and restart run it, on the
  // GUI thread; `why` names the cause ("SIGTERM", "process exit", "process restart"). Unset, they
  // end the loop at once.
  using QuitRoutine = std::function<void(int code, const std::string& why)>;
  void set_quit_routine(QuitRoutine quit);

 private:
  friend class AppBuilder;
  Application() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Before the Qt application exists: the app's URL scheme, and the web engine's flags that keep
// timers of hidden windows running at full rate.
void prepare_web_engine();

}  // namespace tavrix::shell
