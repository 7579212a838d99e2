/*
 * Answers calls that ask for an address to be opened in the user's default program. Both plugins
 * take the address from the call's arguments, have checked_url judge it against a scope, and hand
 * the result to launch, which answers the call with an error or with null. OpenerPlugin uses the
 * scope that comes with the call, ShellPlugin a fixed one of its own. When handle returns false,
 * the operation is not known here and nothing was answered.
 */
#include "shell/plugins/opener/opener_plugin.hpp"

#include <memory>

#include <fmt/format.h>

#include "platform/browser_launcher.hpp"
#include "shell/plugins/host/args.hpp"
#include "shell/plugins/host/scope_match.hpp"

namespace tavrix::shell::plugins {
namespace {

// `with` names a program to open the address in; none is allowed.
bool names_a_program(const PluginCall& call) {
  auto it = call.args.find("with");
  return it != call.args.end() && !it->is_null();
}

// The order of the checks decides which error the page sees; the launcher runs only after all of
// them have passed.
void launch(PluginCall& call, const UrlLauncher& launcher, const util::Result<std::string>& url) {
  if (!url) return call.reply.fail(url.error());
  if (names_a_program(call)) return call.reply.fail("opening with another program is not allowed");
  if (!launcher) return call.reply.fail("no program to open addresses is available");
  if (auto st = launcher(*url); !st) return call.reply.fail(fmt::format("failed to open {}: {}", *url, st.error()));
  call.reply.ok(nullptr);
}

}  // namespace

// std::function needs a copyable callable, so the launcher sits in a shared_ptr and all copies use
// the same object.
UrlLauncher platform_url_launcher() {
  std::shared_ptr<platform::BrowserLauncher> launcher = platform::make_browser_launcher();
  return [launcher](const std::string& url) { return launcher->open_url(url); };
}

util::Result<std::string> checked_url(const Scope* scope, const nlohmann::json& value, std::string_view what) {
  if (!value.is_string() || value.get<std::string>().empty())
    return util::error(fmt::format("invalid args `{}`: expected an address", what));
  const auto url = value.get<std::string>();
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass; as negative chars they would
  // count as below 0x20.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return util::error(fmt::format("{} is not a plain address", url));
  if (!url_allowed(scope, url)) return util::error(fmt::format("{} is not allowed by the opener's scope", url));
  return url;
}

bool OpenerPlugin::handle(PluginCall& call) {
  if (call.op == "open_url") {
    auto it = call.args.find("url");
    // A missing `url` becomes null, which checked_url refuses as not being a string.
    launch(call, launch_, checked_url(call.plugin_scope, it == call.args.end() ? nlohmann::json() : *it, "url"));
    return true;
  }
  if (call.op == "open_path" || call.op == "reveal_item_in_dir") {
    call.reply.fail(fmt::format("opener {} is not allowed: no path is in the opener's scope", call.op));
    return true;
  }
  return false;
}

ShellPlugin::ShellPlugin(UrlLauncher launch) : launch_(std::move(launch)) {
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) open_scope_.allow.push_back({{"url", p}});
}

bool ShellPlugin::handle(PluginCall& call) {
  const auto& op = call.op;
  if (op == "open") {
    auto it = call.args.find("path");
    launch(call, launch_, checked_url(&open_scope_, it == call.args.end() ? nlohmann::json() : *it, "path"));
    return true;
  }
  if (op == "execute" || op == "spawn") {
    auto program = call.args.find("program");
    call.reply.fail(fmt::format("program {} not allowed: the shell plugin runs no program",
                                program == call.args.end() ? std::string("(none)") : program->dump()));
    return true;
  }
  if (op == "kill" || op == "stdin_write") {
    auto pid = call.args.find("pid");
    call.reply.fail(fmt::format("no child process {}", pid == call.args.end() ? std::string("(none)") : pid->dump()));
    return true;
  }
  return false;
}

}  // namespace tavrix::shell::plugins
