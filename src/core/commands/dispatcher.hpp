// The command dispatcher: the one entry for the page's own commands (everything that is not
// addressed to a plugin). It recognises the 29 command names, takes each command's arguments out
// of the call, and runs the body:
//  - synchronous commands (is_running, read_logs, kill_orphans, open_devtools, get_app_paths,
//    get_tray_icon, open_directory, prestart_check, get_app_version, get_engine_state,
//    clear_engine_error, get_pending_deep_link, set_native_window_theme) run inside dispatch() on
//    the calling (GUI) thread and are answered before it returns;
//  - the other sixteen run as tasks on app.runtime(); dispatch() returns at once and the task
//    answers (its answer may come after answers of later calls).
//
// Every recognised call is answered exactly once. Engine and network bodies go to app.engine() and
// app.network(); while one is not wired the command answers "command not built yet: <name>".
// Window and desktop bodies go to app.shell().
//
// The App must outlive every task the dispatcher started (stop the runtime before destroying it).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/app/app.hpp"
#include "core/commands/call.hpp"

namespace tavrix::core::commands {

class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  // GUI thread. True when the name is one of the own commands: the call has then been taken and is
  // (or will be) answered. False for any other name: the call is left untouched, and the bridge
  // answers it with not_found_text(name).
  bool dispatch(CommandCall&& call);

  // "Command <name> not found"
  static std::string not_found_text(std::string_view name);

  // The 29 names, for diagnostics.
  static std::span<const std::string_view> command_names();

 private:
  App& app_;
};

}  // namespace tavrix::core::commands
