/*
 * Maps command names to their bodies and runs them. `dispatch` looks the name up in a constant
 * table; a synchronous body runs at once on the calling thread, while the others are spawned on
 * the app's runtime through `run_async`. Bodies take their arguments with ArgReader, check that
 * the subsystem they need is present, and forward to it. Both paths turn an exception into an
 * error text, and the answer goes out through the Reply that travels inside the call.
 */
#include "core/commands/dispatcher.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/app/open_directory.hpp"
#include "core/commands/args.hpp"
#include "util/log.hpp"

namespace tavrix::core::commands {
namespace {

namespace asio = boost::asio;
using util::Task;

constexpr std::string_view kShellTarget = "velmo_sing_box_lib::commands::shell";

using SyncBody = Answer (*)(App&, CommandCall&);
using AsyncBody = Task<Answer> (*)(App&, CommandCall&);
// An async body that writes its answer as JSON text itself.
using AsyncTextBody = Task<JsonTextResult> (*)(App&, CommandCall&);

util::Error not_built(std::string_view name) {
  return util::error(fmt::format("command not built yet: {}", name));
}

util::Error no_shell(std::string_view name) {
  return util::error(fmt::format("no window shell to run command {}", name));
}

// Strict check: the lead byte gives the sequence length, the following bytes add six bits each,
// and the resulting code point is then tested. For E2 82 AC the value grows from 0x2 to 0x82 to
// 0x20AC, which is valid for three bytes. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
      // sequence.
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by `len`. It catches overlong forms: C0
    // 80 decodes to 0, below the 0x80 that two bytes require. Surrogates and values above 0x10FFFF
    // are refused too.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// ---- engine ------------------------------------------------------------------------------

template <Task<JsonResult> (EngineCommands::*Body)()>
Task<Answer> engine_async(App& app, CommandCall& call) {
  // The subsystem pointer may be null, so it is tested before the member call; the null case
  // becomes an ordinary error answer.
  auto* engine = app.engine();
  if (engine == nullptr) co_return not_built(call.name);
  co_return co_await (engine->*Body)();
}

template <JsonResult (EngineCommands::*Body)()>
Answer engine_sync(App& app, CommandCall& call) {
  auto* engine = app.engine();
  if (engine == nullptr) return not_built(call.name);
  return (engine->*Body)();
}

// Bad arguments are reported before a missing engine. An absent or null port is no error here: the
// body receives an empty optional and deals with it.
template <JsonResult (EngineCommands::*Body)(std::optional<std::uint16_t>)>
Answer engine_port(App& app, CommandCall& call) {
  ArgReader args(call);
  auto port = args.port("port");
  if (args.failed()) return args.error();
  auto* engine = app.engine();
  if (engine == nullptr) return not_built(call.name);
  return (engine->*Body)(port);
}

Task<Answer> start(App& app, CommandCall& call) {
  ArgReader args(call);
  auto path = args.text("path");
  auto mode = args.mode("mode");
  // One test covers both reads: if `path` fails, `mode` is skipped and the error still names
  // `path`.
  if (args.failed()) co_return args.error();
  auto* engine = app.engine();
  if (engine == nullptr) co_return not_built(call.name);
  co_return co_await engine->start(std::move(path), mode);
}

Answer is_running(App& app, CommandCall& call) {
  ArgReader args(call);
  auto secret = args.text("secret");
  if (args.failed()) return args.error();
  auto* engine = app.engine();
  if (engine == nullptr) return not_built(call.name);
  return engine->is_running(std::move(secret));
}

// ---- network -----------------------------------------------------------------------------

template <Task<JsonResult> (NetworkCommands::*Body)()>
Task<Answer> network_async(App& app, CommandCall& call) {
  auto* network = app.network();
  if (network == nullptr) co_return not_built(call.name);
  co_return co_await (network->*Body)();
}

template <Task<JsonResult> (NetworkCommands::*Body)(std::string)>
Task<Answer> network_url(App& app, CommandCall& call) {
  ArgReader args(call);
  auto url = args.text("url");
  if (args.failed()) co_return args.error();
  auto* network = app.network();
  if (network == nullptr) co_return not_built(call.name);
  co_return co_await (network->*Body)(std::move(url));
}

Task<Answer> read_node_group(App& app, CommandCall& call) {
  ArgReader args(call);
  auto port = args.port("port");
  if (args.failed()) co_return args.error();
  auto* network = app.network();
  if (network == nullptr) co_return not_built(call.name);
  // Without a port from the page, 9191 is used. An explicit 0 is kept, because only an empty
  // optional takes the fallback.
  co_return co_await network->read_node_group(port.value_or(9191));
}

// The configuration downloads: a subscription address and the user agent to send.
template <Task<JsonTextResult> (NetworkCommands::*Body)(std::string, std::string)>
Task<JsonTextResult> config_download(App& app, CommandCall& call) {
  // The result type carries JSON text instead of a value, but argument and subsystem errors leave
  // the same way; `deliver` sends them through `fail`.
  ArgReader args(call);
  auto url = args.text("url");
  auto user_agent = args.text("userAgent");
  if (args.failed()) co_return args.error();
  auto* network = app.network();
  if (network == nullptr) co_return not_built(call.name);
  co_return co_await (network->*Body)(std::move(url), std::move(user_agent));
}

// ---- window and shell --------------------------------------------------------------------

// Completes an awaiting coroutine once the shell calls back, on the coroutine's own executor. A
// callback that the shell drops without calling completes it with an error instead of leaving it
// suspended for ever.
template <class Handler>
class PendingStatus {
 public:
  PendingStatus(Handler handler, asio::any_io_executor ex) : handler_(std::move(handler)), ex_(std::move(ex)) {}
  PendingStatus(const PendingStatus&) = delete;
  PendingStatus& operator=(const PendingStatus&) = delete;
  // Runs when the last copy of the shell's callback is gone. After a normal completion the handler
  // is already empty and this does nothing.
  ~PendingStatus() { complete(util::error("the window operation ended without a result")); }

  // May be called from any thread and more than once; the first call takes the handler and later
  // ones return without effect.
  void complete(util::Status status) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      // Moving from the contained handler leaves the optional engaged, so it has to be reset for
      // the next call to see it as used.
      handler_.reset();
    }
    auto ex = asio::get_associated_executor(*handler, ex_);
    // Posting, outside the lock, keeps the coroutine from resuming inside the shell's callback,
    // which runs on the GUI thread. The handler's own executor is preferred, with the one stored
    // at construction as fallback.
    asio::post(ex, [h = std::move(*handler), s = std::move(status)]() mutable { std::move(h)(std::move(s)); });
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
};

// Turns the shell's callback interface into something a coroutine can await. The coroutine stays
// suspended until the callback is called or dropped, without blocking its thread.
Task<util::Status> shell_create_window(ShellServices& shell, std::string label, std::string tag,
                                       std::string title) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(util::Status)>(
      [&](auto handler) {
        // The completion handler is move-only while std::function needs a copyable target, so the
        // callback holds it through a shared pointer. Copies of the callback then share one
        // pending completion.
        auto pending = std::make_shared<PendingStatus<decltype(handler)>>(std::move(handler), ex);
        shell.create_window(std::move(label), std::move(tag), std::move(title),
                            [pending](util::Status s) { pending->complete(std::move(s)); });
      },
      asio::use_awaitable);
}

Task<Answer> create_window(App& app, CommandCall& call) {
  ArgReader args(call);
  auto label = args.text("label");
  auto tag = args.text("windowTag");
  auto title = args.text("title");
  if (args.failed()) co_return args.error();
  auto* shell = app.shell();
  if (shell == nullptr) co_return no_shell(call.name);
  // The label is checked before the shell is asked for anything, and before it is moved into the
  // call below. A refusal and a failure in the shell reach the page with the same prefix.
  if (auto refused = window_label_refusal(label)) {
    util::log::error(kShellTarget, "Failed to create window: {}", *refused);
    co_return util::error(fmt::format("Failed to create window: {}", *refused));
  }
  const util::Status s = co_await shell_create_window(*shell, std::move(label), std::move(tag), std::move(title));
  if (!s) {
    util::log::error(kShellTarget, "Failed to create window: {}", s.error());
    co_return util::error(fmt::format("Failed to create window: {}", s.error()));
  }
  co_return Json(nullptr);
}

Answer open_devtools(App& app, CommandCall& call) {
  auto* shell = app.shell();
  if (shell == nullptr) return no_shell(call.name);
  shell->open_devtools();
  return Json(nullptr);
}

Answer get_app_paths(App& app, CommandCall&) {
  const AppPaths& p = app.paths();
  // Checked in the order the folders are resolved; the answer lists its keys alphabetically.
  const std::pair<std::string_view, const std::filesystem::path*> folders[] = {
      {"log_dir", &p.log_dir},     {"data_dir", &p.data_dir},
      {"cache_dir", &p.cache_dir}, {"config_dir", &p.config_dir},
      {"local_data_dir", &p.local_data_dir},
  };
  // This JSON type sorts its keys, whereas `Json` keeps insertion order. Collecting here and
  // copying over gives cache_dir, config_dir, data_dir, local_data_dir, log_dir, whatever the
  // order of the list above.
  nlohmann::json sorted = nlohmann::json::object();
  for (const auto& [key, path] : folders) {
    const auto u8 = path->u8string();
    std::string text(u8.begin(), u8.end());
    // One folder that is not valid UTF-8 fails the whole command; no partial list is answered.
    if (!valid_utf8(text)) return util::error("path contains invalid UTF-8 characters");
    sorted[std::string(key)] = std::move(text);
  }
  Json out = Json::object();
  for (auto& [key, value] : sorted.items()) out[key] = value.get<std::string>();
  return out;
}

Answer get_tray_icon(App& app, CommandCall& call) {
  auto* shell = app.shell();
  if (shell == nullptr) return no_shell(call.name);
  Json bytes = Json::array();
  // The image reaches the page as an array of numbers from 0 to 255, one element per byte; an
  // image without bytes gives an empty array.
  for (const std::uint8_t b : shell->tray_icon_png()) bytes.push_back(b);
  return bytes;
}

Answer open_directory(App& app, CommandCall& call) {
  ArgReader args(call);
  auto path = args.text("path");
  if (args.failed()) return args.error();
  auto* shell = app.shell();
  if (shell == nullptr) return no_shell(call.name);
  // The refusal check comes first, so a refused path does not reach the shell. The page gets the
  // reason, and the log records it as a warning.
  if (auto refused = open_directory_refusal(path)) {
    util::log::warn(kShellTarget, "open_directory refused: {}", *refused);
    return util::error(fmt::format("Failed to open directory: {}", *refused));
  }
  if (auto s = shell->open_directory(path); !s) {
    return util::error(fmt::format("Failed to open directory: {}", s.error()));
  }
  return Json(nullptr);
}

Answer set_native_window_theme(App& app, CommandCall& call) {
  ArgReader args(call);
  auto theme = args.optional_text("theme");
  if (args.failed()) return args.error();
  auto* shell = app.shell();
  if (shell == nullptr) return no_shell(call.name);
  // The window comes from the call itself, not from an argument, so a page can only name a theme,
  // not another window. An absent or null theme is passed on as an empty optional.
  shell->set_native_window_theme(call.window_label, theme);
  return Json(nullptr);
}

// ---- application record and version ------------------------------------------------------

Answer read_logs(App& app, CommandCall& call) {
  ArgReader args(call);
  // Taken first, so an unregistered application record is reported even when `isError` is missing
  // as well. The pointer may be null until `failed()` has been tested.
  auto data = args.app_data(app);
  const bool is_error = args.boolean("isError");
  if (args.failed()) return args.error();
  return Json(data->take_log_lines(is_error ? 1 : 0));
}

Answer get_pending_deep_link(App& app, CommandCall& call) {
  ArgReader args(call);
  auto data = args.app_data(app);
  if (args.failed()) return args.error();
  auto link = data->take_pending_deep_link();
  // No waiting link is a normal outcome and answers null, not an error.
  if (!link) return Json(nullptr);
  return link->to_json();
}

Answer get_app_version(App& app, CommandCall&) { return Json(app.product().version_text); }

// ---- the table ---------------------------------------------------------------------------

struct Command {
  // Each row sets exactly one of the three body pointers. `dispatch` tests `sync`, then
  // `async_text`, and otherwise uses `async` without a null check, so a row with no body would
  // crash when called.
  std::string_view name;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
  AsyncTextBody async_text = nullptr;
};

// The columns are name, sync, async and async text; the last may be left out and is then null. The
// column decides the thread: a body under `sync` holds up the caller of `dispatch` until it
// returns.
constexpr Command kCommands[] = {
    {"start", nullptr, &start},
    {"stop", nullptr, &engine_async<&EngineCommands::stop>},
    {"is_running", &is_running, nullptr},
    {"reload_config", nullptr, &engine_async<&EngineCommands::reload_config>},
    {"read_effective_config", nullptr, &engine_async<&EngineCommands::read_effective_config>},
    {"engine_ensure_installed", nullptr, &engine_async<&EngineCommands::engine_ensure_installed>},
    {"engine_probe", nullptr, &engine_async<&EngineCommands::engine_probe>},
    {"version", nullptr, &engine_async<&EngineCommands::version>},
    {"create_window", nullptr, &create_window},
    {"get_lan_ip", nullptr, &network_async<&NetworkCommands::get_lan_ip>},
    {"ping_google", nullptr, &network_async<&NetworkCommands::ping_google>},
    {"open_browser", nullptr, &network_url<&NetworkCommands::open_browser>},
    {"verify_deep_link_url", nullptr, &network_url<&NetworkCommands::verify_deep_link_url>},
    {"read_node_group", nullptr, &read_node_group},
    {"get_optimal_local_dns_server", nullptr, &network_async<&NetworkCommands::get_optimal_local_dns_server>},
    {"fetch_config_with_optimal_dns", nullptr, nullptr,
     &config_download<&NetworkCommands::fetch_config_with_optimal_dns>},
    {"fetch_config_staged", nullptr, nullptr, &config_download<&NetworkCommands::fetch_config_staged>},
    {"check_captive_portal_status", nullptr, &network_async<&NetworkCommands::check_captive_portal_status>},
    {"get_captive_redirect_url", nullptr, &network_async<&NetworkCommands::get_captive_redirect_url>},
    {"read_logs", &read_logs, nullptr},
    {"kill_orphans", &engine_port<&EngineCommands::kill_orphans>, nullptr},
    {"prestart_check", &engine_port<&EngineCommands::prestart_check>, nullptr},
    {"get_engine_state", &engine_sync<&EngineCommands::get_engine_state>, nullptr},
    {"clear_engine_error", &engine_sync<&EngineCommands::clear_engine_error>, nullptr},
    {"open_devtools", &open_devtools, nullptr},
    {"get_app_paths", &get_app_paths, nullptr},
    {"get_tray_icon", &get_tray_icon, nullptr},
    {"open_directory", &open_directory, nullptr},
    {"get_app_version", &get_app_version, nullptr},
    {"get_pending_deep_link", &get_pending_deep_link, nullptr},
    {"set_native_window_theme", &set_native_window_theme, nullptr},
};

// Length bounds of the names in the table, from "stop" (4) to "fetch_config_with_optimal_dns"
// (29). They must be widened for a new name outside this range, or `lookup` rejects it although
// `command_names` still lists it.
constexpr std::size_t kShortestName = 4;
constexpr std::size_t kLongestName = 29;

// Built from the table at compile time, so the published list of names cannot drift from the
// commands themselves.
constexpr auto make_names() {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}
constexpr auto kNames = make_names();

// Names match exactly, including case. The length test turns away many unknown names before the
// scan; the result points into the constant table and stays valid.
const Command* lookup(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& c : kCommands) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// Rethrowing is the way to get at the type behind an exception_ptr. Anything not derived from
// std::exception has no message to add, so only the command name is given.
std::string failure_text(std::string_view name, std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return fmt::format("command {} failed: {}", name, ex.what());
  } catch (...) {
    return fmt::format("command {} failed", name);
  }
}

void deliver(Reply& reply, Answer&& answer) { reply.answer(std::move(answer)); }

// The overload pair lets `run_async` serve both kinds of asynchronous body; the answer's type
// selects the channel.
void deliver(Reply& reply, JsonTextResult&& answer) {
  if (answer) {
    reply.ok_text(std::move(answer->text));
  } else {
    reply.fail(answer.error());
  }
}

// Takes the call by value so that it lives in this coroutine's frame. The bodies hold only a
// reference to it and may use it after a suspension, for instance to read the command name.
template <class Body>
Task<void> run_async(App& app, CommandCall call, Body body) {
  using Result = typename decltype(body(app, call))::value_type;
  std::optional<Result> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(co_await body(app, call));
  } catch (...) {
    failure = std::current_exception();
  }
  // After a throw `answer` is still empty and is filled here, so it holds a value on both paths
  // when it is dereferenced below.
  if (failure) answer.emplace(util::error(failure_text(call.name, failure)));
  deliver(call.reply, std::move(*answer));
}

}  // namespace

// False means that the name is unknown and the call was not moved from: the caller still owns the
// reply and has to answer it, for example with `not_found_text`. True means that the call has been
// taken over, not that the command succeeded.
bool Dispatcher::dispatch(CommandCall&& call) {
  const Command* command = lookup(call.name);
  if (command == nullptr) return false;
  if (command->sync != nullptr) {
    // The call is moved to a local so that its reply is answered, or destroyed, before this
    // function returns.
    CommandCall taken = std::move(call);
    std::optional<Answer> answer;
    try {
      answer.emplace(command->sync(app_, taken));
    } catch (...) {
      answer.emplace(util::error(failure_text(taken.name, std::current_exception())));
    }
    taken.reply.answer(std::move(*answer));
    return true;
  }
  if (command->async_text != nullptr) {
    // The lambda owns the call and hands it on by move, so it can be run only once. If it is
    // destroyed without running, the Reply inside fails the call. The app is captured by reference
    // and must outlive the spawned work.
    app_.runtime().spawn([&app = app_, body = command->async_text, taken = std::move(call)]() mutable {
      return run_async(app, std::move(taken), body);
    });
    return true;
  }
  app_.runtime().spawn([&app = app_, body = command->async, taken = std::move(call)]() mutable {
    return run_async(app, std::move(taken), body);
  });
  return true;
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const std::string_view> Dispatcher::command_names() { return kNames; }

}  // namespace tavrix::core::commands
