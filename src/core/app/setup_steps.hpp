// The steps of the application's setup that need no window: start-up housekeeping in the
// configuration folder, the silent-start decision with the update marker, the autostart migration,
// the cold-start deep link and the captive-host check. The shell's setup hook calls them in order
// (src/app/setup.cpp); each logs its own outcome and failures, and none stops the setup.
//
// The update marker: before installing an update the front end writes
// {"at": <Unix milliseconds>} under update_suppress_argv_deeplink_at in settings.json. While it is
// younger than five minutes, the next start ignores "--silent" (the user just agreed to the update
// and expects the window) and drops a deep link given on the command line (the installer starts
// the new version with the arguments of the old one, so the link would be applied twice).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/app_data.hpp"
#include "core/app/settings_file.hpp"
#include "core/net/http_client.hpp"
#include "platform/autostart.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::setup {

inline constexpr std::string_view kSetupTarget = "velmo_sing_box_lib::app::setup";
inline constexpr std::string_view kUtilsTarget = "velmo_sing_box_lib::utils";

inline constexpr std::string_view kUpdateMarkerKey = "update_suppress_argv_deeplink_at";
inline constexpr std::string_view kAutostartMigratedKey = "autostart_silent_args_migrated";
inline constexpr std::uint64_t kUpdateMarkerTtlMs = 300'000;
inline constexpr std::string_view kSilentArg = "--silent";

// Engine cache files of an earlier naming ("gloabl" as it was spelled), in the order removed.
inline constexpr std::array<std::string_view, 12> kLegacyCacheFiles = {
    "mixed-cache-rule-v1.db",   "mixed-cache-rule-v1.db-wal",   "mixed-cache-rule-v1.db-shm",
    "tun-cache-rule-v1.db",     "tun-cache-rule-v1.db-wal",     "tun-cache-rule-v1.db-shm",
    "tun-cache-global-v1.db",   "tun-cache-global-v1.db-wal",   "tun-cache-global-v1.db-shm",
    "mixed-cache-gloabl-v1.db", "mixed-cache-gloabl-v1.db-wal", "mixed-cache-gloabl-v1.db-shm",
};

// What setup needs of the TUN helper service's client: its state and a stop.
enum class TunServiceState { NotInstalled, Stopped, StartPending, StopPending, Running, Other };

class TunServiceClient {
 public:
  virtual ~TunServiceClient() = default;
  virtual TunServiceState query_service_state() = 0;
  // The error text of a failed stop, or nothing.
  virtual std::optional<std::string> stop_service() = 0;
};

// Stops a TUN service that an earlier process left starting or running: the engine state of this
// process starts idle, so nothing else would ever stop it.
void stop_orphan_tun_service(TunServiceClient& client);

// Deletes the legacy cache files from the configuration folder: one info line per file removed, a
// warning per file that could not be, nothing for an absent one.
void remove_legacy_cache_files(const std::filesystem::path& config_dir);

// Copies every "*.db" file directly inside `source_dir` (the shipped "resources" folder) into
// `config_dir` unless an entry of that name is there. A copy is written to a temporary file in
// `config_dir` first and then linked into place without replacing anything, so the user never
// sees a half-copied database and a database that appeared meanwhile is kept. Fails with the first
// error; a missing source folder is no error.
util::Status copy_bundled_resources(const std::filesystem::path& source_dir, const std::filesystem::path& config_dir);

// Unix milliseconds of a wall-clock time; times before 1970 count as 0.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

struct UpdateMarker {
  enum class Kind { Absent, Malformed, Fresh, Stale } kind = Kind::Absent;
  std::uint64_t age_ms = 0;  // Fresh and Stale only; 0 for a marker in the future
};

// The marker stored under kUpdateMarkerKey (absent: nullopt). Valid only as an object whose `at`
// is a whole number from 0 to 2^64-1 (no fraction, exponent or sign).
UpdateMarker judge_update_marker(const std::optional<nlohmann::ordered_json>& value, std::uint64_t now_ms);

// "--silent" among `args` (all of them), unless a fresh marker is stored; logs "[startup] silent=".
// A store that cannot be opened, or a marker that is absent, malformed or stale, leaves "--silent"
// in force.
bool decide_silent(const std::vector<std::string>& args, const OpenStore& open_store, std::uint64_t now_ms);

// Rewrites an enabled autostart entry once (disable, then enable, so it carries "--silent") and
// records that in the store with kAutostartMigratedKey. The key's presence, whatever its value,
// means done. `autostart` is the facility or the reason it is unavailable. Failures are logged and
// leave the key unwritten, so the next start tries again.
void migrate_autostart(const OpenStore& open_store, const util::Result<platform::Autostart*>& autostart);

// Examines the cold-start link once: the first of `urls` that is a deep link is stored in
// `app_data` (no event: the page asks when it starts) unless a fresh update marker suppresses it.
// When a link was found the marker is deleted from the store. Returns the stored link.
std::optional<PendingDeepLink> store_cold_start_deep_link(const std::vector<std::string>& urls,
                                                          const OpenStore& open_store, std::uint64_t now_ms,
                                                          AppData& app_data);

// "Tavrix/<version> (<framework>; windows/x86_64; <locale>)"; a locale that is not a language
// tag (letters, digits and '-') becomes "en-US".
std::string captive_user_agent(std::string_view product, std::string_view version, std::string_view framework,
                               std::string_view locale);

// One GET of `url` (the root of the operator's captive-portal host) with that User-Agent; logs the
// status line or the error, prefixed with `host`. Nothing waits for it.
util::Task<void> captive_host_check(util::Runtime& runtime, std::string url, std::string host,
                                    std::string user_agent, net::HttpOptions options);

// The updater's settings from the product configuration's "updater" plugin entry: its update
// endpoints (https URLs) and the public key of the update signatures.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
util::Result<UpdaterSettings> updater_settings(const nlohmann::json& plugins);

}  // namespace tavrix::core::setup
