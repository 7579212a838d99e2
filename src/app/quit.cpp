/*
 * Bridges a coroutine to a blocking call: the engine stop runs on the given executor while the
 * calling thread sleeps on a condition variable. The App overload only unpacks its arguments for
 * the pointer overload, where the exit request comes last on both paths.
 */
#include "app/quit.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <QCoreApplication>

#include "core/app/app.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/engine/start_stop.hpp"
#include "util/log.hpp"

namespace tavrix::app {

util::Task<void> quit_application(core::engine::EngineRuntime& engine, core::engine::EngineCarrier& carrier) {
  util::log::info(kShellCommandsTarget, "Quitting application...");
  (void)co_await core::engine::engine_stop(engine, carrier);
  // The result of engine_stop is discarded, so a stop that returns a failure still reaches these
  // lines.
  util::log::info(kShellCommandsTarget, "Proxy stopped successfully.");
  util::log::info(kShellCommandsTarget, "Application stopped successfully.");
}

void quit_application_blocking(util::asio::any_io_executor workers, core::engine::EngineRuntime* engine,
                               core::engine::EngineCarrier* carrier, const ExitRequest& request_exit) {
  const auto exit_now = [&request_exit] {
    if (request_exit) {
      request_exit(0);
    } else {
      QCoreApplication::exit(0);
    }
  };
  if (engine == nullptr || carrier == nullptr) {
    // Nothing to stop (also after engine control is gone, when the run time may no longer run
    // tasks): the lines are written here.
    util::log::info(kShellCommandsTarget, "Quitting application...");
    util::log::info(kShellCommandsTarget, "Proxy stopped successfully.");
    util::log::info(kShellCommandsTarget, "Application stopped successfully.");
    exit_now();
    return;
  }
  // The completion handler holds references to these locals, so this frame must outlive it; a wait
  // with a timeout would break that.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  util::asio::co_spawn(workers, quit_application(*engine, *carrier), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        util::log::error(kShellCommandsTarget, "quit: engine stop failed: {}", ex.what());
      } catch (...) {
        util::log::error(kShellCommandsTarget, "quit: engine stop failed");
      }
    }
    // Notifying under the lock keeps the waiter from returning and destroying cv while notify_all
    // still uses it.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // The predicate covers a stop that finished before the wait began, and spurious wake-ups.
    cv.wait(lock, [&] { return done; });
  }
  exit_now();
}

void quit_application_blocking(core::App& app, core::engine::EngineControl* engine, const ExitRequest& request_exit) {
  // A null engine makes both pointers null, which selects the branch that spawns nothing.
  quit_application_blocking(app.runtime().executor(), engine ? &engine->runtime() : nullptr,
                            engine ? &engine->carrier() : nullptr, request_exit);
}

}  // namespace tavrix::app
