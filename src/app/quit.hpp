// The quit routine: the tray item "quit" and the destruction of the main window end the
// application through it.
//
// quit_application_blocking runs on the GUI thread: it logs "Quitting application...", performs
// exactly the stop of the `stop` command (engine_stop: engine lock, state moves, system proxy
// cleared in SystemProxy mode, child killed, record emptied, port wait, "status-changed" without
// payload), logs "Proxy stopped successfully." and "Application stopped successfully." whatever
// the stop did, and requests the exit with code 0. Every run does the whole routine; a second
// quit finds the engine idle and requests the exit again.
//
// Waiting: the stop runs as a task on the run time's workers and the GUI thread waits for its
// completion without running the message loop, so no window message and no other handler runs
// meanwhile. That cannot deadlock because no worker ever waits for the GUI thread (events and
// shell calls from workers are posted). It must not be called from a worker of the run time.
#pragma once

#include <functional>
#include <string_view>

#include "util/async.hpp"

namespace tavrix::core {
class App;
namespace engine {
class EngineControl;
class EngineRuntime;
struct EngineCarrier;
}  // namespace engine
}  // namespace tavrix::core

namespace tavrix::app {

inline constexpr std::string_view kShellCommandsTarget = "velmo_sing_box_lib::commands::shell";

// Asks the window framework to end the application with that exit code.
using ExitRequest = std::function<void(int code)>;

// The quit road up to the exit request: the opening line, the full engine stop, the two closing
// lines. Never fails.
util::Task<void> quit_application(core::engine::EngineRuntime& engine, core::engine::EngineCarrier& carrier);

// Runs quit_application to its end on the calling thread, then request_exit(0). An empty
// request_exit asks the Qt application to exit. engine/carrier null (engine control not built
// yet, or already gone at teardown, when the run time may have stopped): nothing is started on the
// run time; the three lines are written and the exit is requested.
void quit_application_blocking(util::asio::any_io_executor workers, core::engine::EngineRuntime* engine,
                               core::engine::EngineCarrier* carrier, const ExitRequest& request_exit = {});

// The same with the application's run time and engine control (null before setup built it).
void quit_application_blocking(core::App& app, core::engine::EngineControl* engine,
                               const ExitRequest& request_exit = {});

}  // namespace tavrix::app
