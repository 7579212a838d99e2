/*
 * Parses the command line and runs one of three verbs, with errors reported on standard error and
 * the result given as an exit code. The check verb only reads its inputs and returns, while run
 * gathers behaviour, delays, configuration and controls, and then hands them to an Engine. The
 * Engine owns the event loop, the log and the current Runtime, and a reload replaces that Runtime
 * while the loop keeps running. Once the loop runs, signal and timer handlers end the process
 * directly from inside it, so no cleanup may depend on destructors.
 */
#include "service.hpp"

#include <fmt/format.h>
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "behaviour.hpp"
#include "engine_config.hpp"
#include "runtime.hpp"
#include "test_controls.hpp"
#include "util/u8path.hpp"

namespace tavrix::standin {

namespace {

#ifdef _WIN32
constexpr std::string_view kEngineSystem = "windows";
#else
constexpr std::string_view kEngineSystem = "linux";
#endif

// The view covers a whole string literal, so data() ends in a null byte, which the fputs calls
// below rely on.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  sing-box [command]\n\n"
    "Available Commands:\n"
    "  check       Check configuration\n"
    "  run         Run service\n"
    "  version     Print current version of sing-box\n\n"
    "Flags:\n"
    "  -c, --config string      set configuration file path\n"
    "  -D, --directory string   set working directory\n"
    "      --disable-color      disable color output\n";

// _Exit runs no destructors or atexit handlers and need not flush stdio, so every open output
// stream is flushed first. This lets a handler leave from the middle of the event loop.
[[noreturn]] void finish(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The line is built first and written in one call, then flushed, because the caller may hang
// straight afterwards.
void print_warning(std::string_view message) {
  std::string line = fmt::format("WARN[0000] {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// An empty directory keeps the current one. Callers run this before opening the configuration, so
// a relative config path is looked up in the new directory.
bool enter_directory(const CommandOptions& options) {
  if (options.directory.empty()) return true;
  std::error_code ec;
  std::filesystem::current_path(util::u8path(options.directory), ec);
  if (ec) {
    print_fatal(fmt::format("set working directory: {}", ec.message()));
    return false;
  }
  return true;
}

bool is_reload_signal([[maybe_unused]] int sig) {
#ifdef SIGHUP
  return sig == SIGHUP;
#else
  return false;
#endif
}

// Uses the steady clock, so a change of the wall clock can't distort the figure; 12 ms gives
// "0.012s".
std::string elapsed_text(std::chrono::steady_clock::time_point since) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  return fmt::format("{:.3f}s", s);
}

// Handlers capture a bare this, so the object must stay alive and in place for as long as the
// event loop runs.
class Engine {
 public:
  Engine(const CommandOptions& options, RunBehaviour behaviour, std::map<std::string, DelayAnswer> delays,
         TestControls controls = {})
      : options_(options),
        behaviour_(behaviour),
        delays_(std::move(delays)),
        controls_(std::move(controls)),
        signals_(io_, SIGINT, SIGTERM) {
#ifdef SIGHUP
    // Windows has no such signal: a running engine there is restarted instead of reloaded.
    signals_.add(SIGHUP);
#endif
  }

  // Returns 1 when the log or the listeners can't be set up. Otherwise it blocks in the event
  // loop, and the process normally ends through finish in a handler.
  int run(EngineConfig config) {
    auto started = std::chrono::steady_clock::now();
    std::string error;
    if (!log_.configure(config.log, !options_.disable_color, error)) {
      print_fatal(fmt::format("create service: {}", error));
      return 1;
    }
    // The log settings are read from config above, so the move has to come after that step.
    runtime_ = std::make_shared<Runtime>(io_.get_executor(), log_, std::move(config), behaviour_, delays_);
    if (auto st = runtime_->start(); !st) {
      print_fatal(fmt::format("start service: {}", st.error()));
      return 1;
    }
    log_.info(fmt::format("sing-box started ({})", elapsed_text(started)));
    // Must follow start(), since a forked grandchild can only inherit listeners that are already
    // open. Pauses between split writes happen here, before the loop begins to run handlers.
    apply_started_controls(controls_);
    schedule_misbehaviour();
    // The pending wait also gives the loop work, so io_.run() doesn't return for lack of it.
    wait_signal();
    io_.run();
    return 0;
  }

 private:
  void wait_signal() {
    // One async_wait delivers one signal, so the reload branch has to arm it again, whereas the
    // other signals close the runtime and exit with 0.
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (is_reload_signal(sig)) {
        reload();
        wait_signal();
        return;
      }
      runtime_->close();
      finish(0);
    });
  }

  // The new file is loaded before the old runtime is closed, so a file that fails to load leaves
  // the running one in place. After the close there is nothing to fall back on, and a failure ends
  // the process with code 1.
  void reload() {
    auto started = std::chrono::steady_clock::now();
    auto config = load_engine_config(util::u8path(options_.config_path));
    if (!config) {
      log_.error(fmt::format("reload service: {}", config.error()));
      return;
    }
    // Closing comes before the new start because both configurations may name the same ports.
    runtime_->close();
    std::string error;
    if (!log_.configure(config->log, !options_.disable_color, error)) {
      print_fatal(fmt::format("reload service: {}", error));
      finish(1);
    }
    // Behaviour and delays are those held since startup; the environment isn't read again.
    runtime_ = std::make_shared<Runtime>(io_.get_executor(), log_, std::move(*config), behaviour_, delays_);
    if (auto st = runtime_->start(); !st) {
      print_fatal(fmt::format("start service: {}", st.error()));
      finish(1);
    }
    log_.info(fmt::format("sing-box started ({})", elapsed_text(started)));
    // A reloaded file may ask a running engine to exit (x_stand_in.exit).
    if (auto c = load_test_controls(options_.config_path);
        c && c->behaviour && c->behaviour->kind == RunBehaviour::Kind::exit) {
      // Only an exit is taken over here, as the new runtime has already been built with the
      // earlier behaviour.
      behaviour_ = *c->behaviour;
      schedule_misbehaviour();
    }
  }

  void schedule_misbehaviour() {
    if (behaviour_.kind != RunBehaviour::Kind::exit && behaviour_.kind != RunBehaviour::Kind::crash) return;
    // Setting a new expiry cancels a wait still pending. With 5000 ms armed at startup and a
    // reload asking for 200, the exit comes 200 ms after this call.
    timer_.expires_after(std::chrono::milliseconds(behaviour_.delay_ms));
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // A cancelled wait arrives here with an error and must not end the process.
      if (ec) return;
      if (behaviour_.kind == RunBehaviour::Kind::exit) {
        log_.error(fmt::format("exiting with code {} as TAVRIX_STANDIN_MODE asks", behaviour_.exit_code));
        finish(behaviour_.exit_code);
      }
      log_.error("aborting as TAVRIX_STANDIN_MODE asks");
      std::fflush(nullptr);
#if __has_include(<sys/resource.h>)
      // A core size limit of zero keeps the deliberate abort from leaving a core file.
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
#endif
      // Ends by SIGABRT rather than by an exit code, so a parent on Linux sees a death by signal.
      std::abort();
    });
  }

  CommandOptions options_;
  RunBehaviour behaviour_;
  std::map<std::string, DelayAnswer> delays_;
  TestControls controls_;
  // Declared before the signal set, the timer and the runtime, which use it, so it is built before
  // them and destroyed after them.
  boost::asio::io_context io_;
  EngineLog log_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer timer_{io_};
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace

int version_command(const CommandOptions& options) {
  std::string version = engine_version();
  if (options.name_only) {
    std::fputs((version + "\n").c_str(), stdout);
  } else {
    std::fputs(fmt::format("sing-box version {}\n\nEnvironment: tavrix stand-in engine {}/amd64\n"
                           "Tags: with_clash_api\nCGO: disabled\n",
                           version, kEngineSystem)
                   .c_str(),
               stdout);
  }
  std::fflush(stdout);
  return 0;
}

// Faults are reported in a fixed order: environment, configuration, then controls. A configuration
// that doesn't decode therefore shows its own error even when fail_check is set.
int check_command(const CommandOptions& options) {
  if (!enter_directory(options)) return 1;
  auto behaviour = check_behaviour_from_environment();
  if (!behaviour) {
    print_fatal(behaviour.error());
    return 1;
  }
  // Hangs before the configuration is opened, so even a broken file gets no answer. Signals aren't
  // ignored here, unlike in run_command.
  if (behaviour->kind == CheckBehaviour::Kind::hang) wait_forever();
  if (behaviour->kind == CheckBehaviour::Kind::fail) {
    print_fatal("check failed as TAVRIX_STANDIN_CHECK asks");
    return 1;
  }
  auto config = decode_engine_config(util::u8path(options.config_path));
  if (!config) {
    print_fatal(config.error());
    return 1;
  }
  auto controls = load_test_controls(options.config_path);
  if (!controls) {
    print_fatal(controls.error());
    return 1;
  }
  if (controls->fail_check) {
    print_fatal("check failed as x_stand_in asks");
    return 1;
  }
  return 0;
}

int run_command(const CommandOptions& options) {
  if (!enter_directory(options)) return 1;
  auto behaviour = run_behaviour_from_environment();
  if (!behaviour) {
    print_fatal(behaviour.error());
    return 1;
  }
  auto delays = delays_from_environment();
  if (!delays) {
    print_fatal(delays.error());
    return 1;
  }
  auto config = load_engine_config(util::u8path(options.config_path));
  if (!config) {
    print_fatal(config.error());
    return 1;
  }
  auto controls = load_test_controls(options.config_path);
  if (!controls) {
    print_fatal(controls.error());
    return 1;
  }
  // The file's behaviour replaces the environment's before the hang test, so an "exit" in the file
  // also overrides a hang asked for by the environment.
  if (controls->behaviour) *behaviour = *controls->behaviour;
  if (behaviour->kind == RunBehaviour::Kind::hang) {
    // A stuck engine: it serves nothing and only a kill ends it.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
#ifdef SIGHUP
    std::signal(SIGHUP, SIG_IGN);
#endif
    print_warning("hanging as TAVRIX_STANDIN_MODE asks: nothing is served and only a kill ends this process");
    wait_forever();
  }
  Engine engine(options, *behaviour, std::move(*delays), std::move(*controls));
  int code = engine.run(std::move(*config));
  // Leaves without unwinding, so the Engine's destructor doesn't run; finish never returns, hence
  // no return statement.
  finish(code);
}

// Flags may stand before or after the verb, because the verb is only run once all arguments are
// read. A help flag answers at once, without looking at what follows it.
int engine_main(const std::vector<std::string>& args) {
#ifdef SIGPIPE
  // Writing to a closed pipe or socket then fails with an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The grandchild that apply_started_controls starts where there is no fork (Windows).
  if (args.size() == 3 && args[0] == kHoldPipesVerb) return hold_pipes_command(args[1], args[2]);
  CommandOptions options;
  std::string verb;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, or answers false at the end. The argument is
    // taken whatever it looks like, so "-c -D" makes "-D" the config path.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "-c" || a == "--config") {
      if (!value(options.config_path)) {
        std::fprintf(stderr, "Error: flag needs an argument: %s\n", a.c_str());
        return 1;
      }
    } else if (a.rfind("--config=", 0) == 0) {
      // Nine is the length of "--config=", so "--config=a.json" leaves "a.json".
      options.config_path = a.substr(9);
    } else if (a == "-D" || a == "--directory") {
      if (!value(options.directory)) {
        std::fprintf(stderr, "Error: flag needs an argument: %s\n", a.c_str());
        return 1;
      }
    } else if (a == "--disable-color") {
      options.disable_color = true;
    } else if (a == "-n" || a == "--name") {
      options.name_only = true;
    } else if (a == "-h" || a == "--help" || a == "help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "Error: unknown flag: %s\n", a.c_str());
      return 1;
    } else if (verb.empty()) {
      verb = a;
    } else {
      std::fprintf(stderr, "Error: unexpected argument \"%s\"\n", a.c_str());
      return 1;
    }
  }
  if (verb == "version") return version_command(options);
  if (verb == "check") return check_command(options);
  if (verb == "run") return run_command(options);
  if (verb.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"sing-box\"\n", verb.c_str());
  return 1;
}

}  // namespace tavrix::standin
