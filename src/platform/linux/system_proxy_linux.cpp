/*
 * Keeps proxy settings in a JSON file, and each operation is a full round trip: take the lock,
 * load and check the whole file, read or change one part, and save everything again after a
 * change. Nothing is cached between calls, so edits made outside this object are seen by the next
 * one. load() carries the shape rules; the code after it indexes keys and converts values without
 * further checks, so a new key has to be added both there and in fresh_state().
 */
#include "platform/linux/system_proxy_linux.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"

namespace tavrix::platform {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kStateFileName = "system-proxy.json";

Json fresh_state() {
  return Json{{"lan", Json{{"flags", kProxyTypeDirect}, {"proxy_server", ""}, {"proxy_bypass", ""}}},
              {"phone_book", Json::array()},
              {"connections", Json::object()},
              {"settings_changed", std::uint64_t{0}},
              {"refreshed", std::uint64_t{0}}};
}

// A missing file yields the fresh state in memory only; nothing is written until an operation
// saves.
util::Result<Json> load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // exists() is also false when the check itself fails, and `ec` tells the two apart. Otherwise
    // an unreadable folder would look like a fresh user.
    if (ec) return util::error(fmt::format("cannot read {}: {}", file.string(), ec.message()));
    return fresh_state();
  }
  auto text = util::read_file(file);
  if (!text) return util::error(text.error());
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends in the
  // same error as a wrong shape.
  Json state = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // contains() precedes each [] because indexing a const object requires the key to exist. The
  // parser stores non-negative integers as unsigned, so 3 passes as flags while -1 and 1.5 do not.
  const auto settings_ok = [](const Json& s) {
    return s.is_object() && s.contains("flags") && s["flags"].is_number_unsigned() &&
           s.contains("proxy_server") && s["proxy_server"].is_string() &&
           s.contains("proxy_bypass") && s["proxy_bypass"].is_string();
  };
  bool ok = state.is_object() && state.contains("lan") && settings_ok(state["lan"]) &&
            state.contains("phone_book") && state["phone_book"].is_array() &&
            state.contains("connections") && state["connections"].is_object() &&
            state.contains("settings_changed") && state["settings_changed"].is_number_unsigned() &&
            state.contains("refreshed") && state["refreshed"].is_number_unsigned();
  // These loops rely on the list and the object having been proven above, so they run only then.
  if (ok) {
    for (const auto& name : state["phone_book"]) ok = ok && name.is_string();
    for (const auto& [name, s] : state["connections"].items()) ok = ok && settings_ok(s);
  }
  // A damaged file is an error and not a fresh start: the writers return before saving, so its
  // content is left as it was.
  if (!ok) return util::error(fmt::format("cannot read {}: not a system-proxy state file", file.string()));
  return state;
}

util::Status save(const fs::path& file, const Json& state) {
  return util::write_file_atomic(file, state.dump(2) + "\n");
}

ConnectionProxySettings settings_of(const Json& s) {
  return ConnectionProxySettings{s["flags"].get<std::uint32_t>(), s["proxy_server"].get<std::string>(),
                                 s["proxy_bypass"].get<std::string>()};
}

}  // namespace

LinuxSystemProxy::LinuxSystemProxy(fs::path folder) : file_(std::move(folder) / kStateFileName) {}

// Takes no lock of its own: read_connection_settings() locks mu_, and a std::mutex must not be
// locked twice by one thread.
util::Result<ConnectionProxySettings> LinuxSystemProxy::read_lan_settings() {
  return read_connection_settings(std::nullopt);
}

util::Result<ConnectionProxySettings> LinuxSystemProxy::read_connection_settings(
    const ConnectionName& connection) {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  if (!connection) return settings_of((*state)["lan"]);
  const Json& all = (*state)["connections"];
  if (auto it = all.find(*connection); it != all.end()) return settings_of(*it);
  // An unknown connection is not an error; the caller gets default settings.
  return ConnectionProxySettings{};  // nothing stored for that connection yet
}

util::Status LinuxSystemProxy::write_connection_options(const ConnectionName& connection,
                                                        const ConnectionProxyWrite& options) {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  Json* target = nullptr;
  if (!connection) {
    target = &(*state)["lan"];
  } else {
    Json& all = (*state)["connections"];
    // Starts from the full LAN default, because load() demands all three keys of every connection;
    // with the flags alone the file would be refused next time.
    if (!all.contains(*connection)) all[*connection] = fresh_state()["lan"];
    // The pointer is taken after the insertion, which may move the elements of an ordered object.
    // The assignments below only replace existing keys.
    target = &all[*connection];
  }
  (*target)["flags"] = options.flags;
  if (options.proxy_server) (*target)["proxy_server"] = *options.proxy_server;
  if (options.bypass_list) (*target)["proxy_bypass"] = *options.bypass_list;
  return save(file_, *state);
}

// There is nobody to notify here, so the announcement is counted; settings_changed_count() reads
// it back, as refresh_count() does for refresh().
util::Status LinuxSystemProxy::announce_settings_changed() {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  (*state)["settings_changed"] = (*state)["settings_changed"].get<std::uint64_t>() + 1;
  return save(file_, *state);
}

util::Status LinuxSystemProxy::refresh() {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  (*state)["refreshed"] = (*state)["refreshed"].get<std::uint64_t>() + 1;
  return save(file_, *state);
}

util::Result<std::vector<std::string>> LinuxSystemProxy::dial_up_entries() {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  // The conversion cannot meet a wrong type, since load() has checked that each name is a string.
  return (*state)["phone_book"].get<std::vector<std::string>>();
}

// Appends without looking for duplicates, so a name added twice is listed twice. No settings are
// stored for it until write_connection_options() is called with that name.
util::Status LinuxSystemProxy::add_dial_up_entry(const std::string& name) {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  (*state)["phone_book"].push_back(name);
  return save(file_, *state);
}

// Gives 0 when no state file exists yet.
util::Result<std::uint64_t> LinuxSystemProxy::settings_changed_count() {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  return (*state)["settings_changed"].get<std::uint64_t>();
}

util::Result<std::uint64_t> LinuxSystemProxy::refresh_count() {
  std::lock_guard lock(mu_);
  auto state = load(file_);
  if (!state) return util::error(state.error());
  return (*state)["refreshed"].get<std::uint64_t>();
}

std::unique_ptr<SystemProxy> make_system_proxy(const fs::path& data_dir) {
  return std::make_unique<LinuxSystemProxy>(data_dir);
}

}  // namespace tavrix::platform
