/*
 * Turns the page's updater ops into tasks on the runtime and passes results from step to step as
 * resource ids. A check stores the offer it found, a download uses that offer's rid to fetch and
 * store a verified installer, and an install needs both rids to start it and then asks the GUI
 * thread to quit. `handle` returns once a task is spawned; the answer comes later through the
 * task's own copy of the reply. The tasks hold the plugin by plain pointer, so it must live until
 * they end.
 */
#include "shell/plugins/updater/updater_plugin.hpp"

#include <fmt/format.h>

#include "platform/update_launcher.hpp"
#include "shell/plugins/host/args.hpp"
#include "util/log.hpp"

namespace tavrix::shell::plugins {
namespace {

constexpr std::string_view kLog = "velmo_sing_box_lib::updater";

namespace upd = core::update;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// An update found by a check.
struct PendingUpdate {
  upd::UpdateOffer offer;
};

// The verified installer of one update.
struct InstallerBytes {
  // The rid of the PendingUpdate these bytes were downloaded for; `install` compares it with the
  // rid the page names.
  ResourceTable::Rid update_rid = 0;
  // Shared, so a running install keeps the installer even if the page closes the resource
  // meanwhile.
  std::shared_ptr<const upd::VerifiedInstaller> installer;
};

// Takes {"A": "1"} or [["A", "1"]], both giving the pair ("A", "1"). Absent or null headers give
// an empty list, and a single malformed entry refuses the whole argument. The list form keeps the
// page's order and may repeat a name.
util::Result<std::vector<std::pair<std::string, std::string>>> headers_arg(const PluginCall& call) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = call.args.find("headers");
  if (it == call.args.end() || it->is_null()) return out;
  const auto bad = [&] { return util::error(missing_key(call, "headers", "a list of [name, value] pairs")); };
  if (it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return bad();
      out.emplace_back(k, v.get<std::string>());
    }
    return out;
  }
  if (!it->is_array()) return bad();
  for (const auto& pair : *it) {
    // The size is tested before the elements are read, since indexing a const array past its end
    // is undefined.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return bad();
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(ResourceTable& resources, util::Runtime& runtime, Options options)
    : resources_(resources), runtime_(runtime), options_(std::make_shared<const Options>(std::move(options))) {}

// False means the op is not one of this plugin's. Bad arguments are answered through the reply and
// still return true, so the call is not taken for an unknown op.
bool UpdaterPlugin::handle(PluginCall& call) {
  if (call.op == "check") {
    check(call);
  } else if (call.op == "download" || call.op == "download_and_install") {
    download(call, call.op == "download_and_install");
  } else if (call.op == "install") {
    auto update_rid = ResourceTable::rid_of(call.args, "updateRid");
    auto bytes_rid = ResourceTable::rid_of(call.args, "bytesRid");
    if (!update_rid) return call.reply.fail(missing_key(call, "updateRid", "a resource id")), true;
    if (!bytes_rid) return call.reply.fail(missing_key(call, "bytesRid", "a resource id")), true;
    install(call.reply, *update_rid, *bytes_rid);
  } else {
    return false;
  }
  return true;
}

void UpdaterPlugin::check(PluginCall& call) {
  upd::CheckRequest request;
  if (auto t = call.args.find("timeout"); t != call.args.end() && !t->is_null()) {
    // The range is checked on the double, before the cast, so a huge number cannot overflow the
    // integer. At most 600000 ms (ten minutes) is accepted, and 1500.7 becomes 1500; absent or
    // null keeps the request's own default.
    if (!t->is_number() || t->get<double>() <= 0 || t->get<double>() > 600000)
      return call.reply.fail(missing_key(call, "timeout", "a number of milliseconds"));
    request.timeout = std::chrono::milliseconds(static_cast<long long>(t->get<double>()));
  }
  auto headers = headers_arg(call);
  if (!headers) return call.reply.fail(headers.error());
  request.headers = std::move(*headers);
  // The reply and options are copied in because `call` is only borrowed and may be gone when the
  // task resumes.
  runtime_.spawn([this, opts = options_, request = std::move(request), reply = call.reply]() -> util::Task<void> {
    auto checking = upd::check(runtime_, opts->config, request);
    auto answer = co_await std::move(checking);
    if (!answer) {
      util::log::warn(kLog, "update check failed: {}", answer.error());
      co_return reply.fail(answer.error());
    }
    // The answer has two layers: a failed check was handled above, while a successful one without
    // an offer is answered with null.
    if (!answer->has_value()) co_return reply.ok(nullptr);
    auto offer = std::move(**answer);
    ordered info;
    info["currentVersion"] = opts->config.current_version_text;
    info["version"] = offer.version;
    info["date"] = offer.date;
    info["body"] = offer.body;
    info["rawJson"] = offer.raw;
    // The offer is moved into the table here, so `info` has to be filled before this line. The rid
    // exists only afterwards, which is why a second object puts it ahead of the other keys.
    const auto rid = resources_.add(std::make_shared<PendingUpdate>(PendingUpdate{std::move(offer)}));
    ordered out;
    out["rid"] = rid;
    for (auto& [k, v] : info.items()) out[k] = v;
    reply.ok(out);
  });
}

void UpdaterPlugin::download(PluginCall& call, bool then_install) {
  auto rid = ResourceTable::rid_of(call.args);
  if (!rid) return call.reply.fail(missing_key(call, "rid", "a resource id"));
  auto pending = resources_.get<PendingUpdate>(*rid);
  if (!pending) return call.reply.fail("no pending update with that id");
  std::optional<double> channel;
  if (auto c = call.args.find("onEvent"); c != call.args.end() && c->is_number()) channel = c->get<double>();
  upd::DownloadEvents events;
  // Without a numeric `onEvent` or a channel to send on, the download still runs, just without
  // events.
  if (channel && call.channel) {
    auto send = call.channel;
    const double id = *channel;
    events.started = [send, id](std::optional<std::uint64_t> length) {
      ordered data;
      // An unknown length is sent as null, so the key is there in either case.
      data["contentLength"] = length ? ordered(*length) : ordered(nullptr);
      send(id, ordered{{"event", "Started"}, {"data", data}});
    };
    events.progress = [send, id](std::size_t n) {
      send(id, ordered{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    events.finished = [send, id] { send(id, ordered{{"event", "Finished"}}); };
  }
  const auto update_rid = *rid;
  // The offer is copied into the task, so closing the update's resource does not disturb a running
  // download. It does make a later install fail, as that looks the update up again.
  runtime_.spawn([this, opts = options_, offer = pending->offer, events = std::move(events), update_rid, then_install,
                  reply = call.reply]() -> util::Task<void> {
    auto downloading = upd::download(runtime_, opts->config, offer, opts->temp_dir, events);
    auto got = co_await std::move(downloading);
    if (!got) {
      util::log::warn(kLog, "update download failed: {}", got.error());
      co_return reply.fail(got.error());
    }
    util::log::info(kLog, "update {} downloaded and verified ({} bytes)", got->version, got->size);
    auto bytes = std::make_shared<InstallerBytes>(
        InstallerBytes{update_rid, std::make_shared<const upd::VerifiedInstaller>(std::move(*got))});
    const auto bytes_rid = resources_.add(bytes);
    // For download_and_install the page never sees the bytes' rid; `install` takes over the reply
    // and gives the one answer.
    if (then_install) co_return install(reply, update_rid, bytes_rid);
    reply.ok(bytes_rid);
  });
}

// Refuses bytes that are unknown or closed, bytes of another update, and an update that was closed
// since. For example, bytes downloaded for update 7 are refused when the page names update 9.
// These checks come before the state is claimed, so a bad rid does not block a later install.
void UpdaterPlugin::install(const BridgeReply& reply, ResourceTable::Rid update_rid, ResourceTable::Rid bytes_rid) {
  auto bytes = resources_.get<InstallerBytes>(bytes_rid);
  if (!bytes || bytes->update_rid != update_rid || !resources_.get<PendingUpdate>(update_rid))
    return reply.fail("these bytes are not the verified download of that update");
  // One installer per run: a second install (another window, a repeated tap) while one is being
  // started, or after one was started, is refused.
  auto idle = InstallState::Idle;
  // Tests and claims the state in one atomic step; with a separate load and store, two calls could
  // both see Idle and start two installers.
  if (!install_state_->compare_exchange_strong(idle, InstallState::Running))
    return reply.fail("an update is already being installed");
  auto installer = bytes->installer;
  auto opts = options_;
  auto state = install_state_;
  runtime_.spawn([this, opts, installer, state, reply]() -> util::Task<void> {
    // A named callable: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto run_installer = [opts, installer]() -> util::Status {
      // The launcher is made, used and destroyed within this one blocking call, so none is made
      // for an install that was refused earlier.
      auto launcher = opts->make_launcher();
      if (!launcher) return util::error("no installer launcher");
      return upd::install(*installer, opts->config.current_version, *launcher);
    };
    auto launched = co_await runtime_.run_blocking(std::move(run_installer));
    if (!launched) {
      util::log::error(kLog, "installing update {} failed: {}", installer->version,
                      launched.error());
      // Set before the reply, so a page that retries as soon as it hears of the failure is not
      // refused.
      state->store(InstallState::Idle);  // nothing was started: a later attempt may try again
      co_return reply.fail(launched.error());
    }
    // Nothing here leaves Done again, so further installs are refused even if the application does
    // not quit.
    state->store(InstallState::Done);
    util::log::info(kLog, "installer of {} started; quitting", installer->version);
    // The answer goes out before the quit is posted, so it is not left behind the shutdown. If
    // either callback is unset, the application keeps running.
    reply.ok(nullptr);
    if (opts->post_to_gui && opts->quit) opts->post_to_gui(opts->quit);
  });
}

}  // namespace tavrix::shell::plugins
