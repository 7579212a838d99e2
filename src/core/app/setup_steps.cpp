/*
 * Runs the start-up steps as free functions that keep no state between calls except a random
 * generator per thread; the TUN client, the store opener, the autostart facility and the current
 * time all come in as parameters. Two steps share the update marker: decide_silent only reads it,
 * while store_cold_start_deep_link reads and then erases it, so the silent decision has to run
 * first to see it. Both leave the verdict to judge_update_marker and so agree on what is fresh.
 * The file steps collect filesystem errors in error codes and turn them into log lines or a
 * returned status.
 */
#include "core/app/setup_steps.hpp"

#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/app/deep_link.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::setup {
namespace {

namespace fs = std::filesystem;

// Each thread has its own generator, seeded on that thread's first call, so no lock is needed. The
// result has a fixed width of 16 hex digits: a value of 255 gives 00000000000000ff.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Copies one file under a temporary name beside the target, then links it into place; a target
// that exists by then is left as it is.
util::Status copy_without_replacing(const fs::path& from, const fs::path& to, bool& existed) {
  // Set on entry so the caller reads a defined value after every return. It turns true only when
  // the link step finds the name taken, which counts as success.
  existed = false;
  // The temporary lies in the target's own folder because a hard link cannot cross filesystems.
  // For geo.db it is named .geo.db.<16 hex digits>.tmp.
  const fs::path tmp = to.parent_path() / util::u8path(fmt::format(".{}.{}.tmp", util::path_text(to.filename()), random_suffix()));
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::none, ec);
  if (ec) {
    // A failed copy can leave part of a file behind. The cleanup gets its own error code so that
    // ec still holds the reason for the message below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return util::error(fmt::format("cannot copy {} to {}: {}", util::path_text(from), util::path_text(tmp), ec.message()));
  }
  // A hard link fails instead of replacing an existing target, which a rename would not.
  fs::create_hard_link(tmp, to, ec);
  // The temporary name goes whether or not the link was made. After a success the data stays
  // reachable, since the target is a second name of the same file; ec must survive this call
  // because it is judged next.
  std::error_code ignored;
  fs::remove(tmp, ignored);
  if (ec == std::errc::file_exists) {
    existed = true;
    return {};
  }
  if (ec) return util::error(fmt::format("cannot create {}: {}", util::path_text(to), ec.message()));
  return {};
}

}  // namespace

void stop_orphan_tun_service(TunServiceClient& client) {
  // A service started by this process would match just as well as an orphan, so this step belongs
  // before any start of the service.
  const auto state = client.query_service_state();
  // A service in StopPending is already on its way down, so it gets no second stop.
  if (state != TunServiceState::StartPending && state != TunServiceState::Running) return;
  util::log::warn(kSetupTarget, "[service] TavrixTunService was running before engine-state ownership; stopping orphan");
  // The optional carries the error text, so a value here means that the stop failed.
  if (auto err = client.stop_service())
    util::log::warn(kSetupTarget, "[service] failed to stop orphan TavrixTunService: {}", *err);
}

void remove_legacy_cache_files(const fs::path& config_dir) {
  for (const auto name : kLegacyCacheFiles) {
    const fs::path file = config_dir / util::u8path(name);
    std::error_code ec;
    // For an absent file fs::remove returns false and leaves ec clear, so neither branch logs. A
    // folder under a legacy name goes only if it is empty; otherwise it ends in the warning and
    // the loop moves on.
    if (fs::remove(file, ec)) {
      util::log::info(kUtilsTarget, "[cache-migrate] removed legacy cache file: {}", util::path_text(file));
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      util::log::warn(kUtilsTarget, "[cache-migrate] failed to remove {}: {}", util::path_text(file), ec.message());
    }
  }
}

util::Status copy_bundled_resources(const fs::path& source_dir, const fs::path& config_dir) {
  std::error_code ec;
  // Made before the source is looked at, so the configuration folder exists even when the step
  // returns early for a missing source. A folder that is already there is no error.
  fs::create_directories(config_dir, ec);
  if (ec) return util::error(fmt::format("cannot create {}: {}", util::path_text(config_dir), ec.message()));
  util::log::info(kUtilsTarget, "Copying database files from {} to {}", util::path_text(source_dir), util::path_text(config_dir));
  // A failed query also yields false, so a source that cannot be examined is handled like a
  // missing one.
  if (!fs::exists(source_dir, ec)) {
    util::log::warn(kUtilsTarget, "Resources directory does not exist: {}", util::path_text(source_dir));
    return {};
  }
  fs::directory_iterator it(source_dir, ec);
  if (ec) return util::error(fmt::format("cannot list {}: {}", util::path_text(source_dir), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::error(fmt::format("cannot list {}: {}", util::path_text(source_dir), ec.message()));
    const auto& entry = *it;
    // Queries about single entries use their own code, because ec belongs to the iteration and is
    // read again after the loop.
    std::error_code tec;
    // The extension is compared exactly, so UPPER.DB is passed over, and so is a file named just
    // .db, which has no extension. An entry whose type cannot be read counts as not regular.
    if (!entry.is_regular_file(tec) || entry.path().extension() != ".db") continue;
    if (!entry.path().has_filename()) return util::error("Failed to get file name");
    const fs::path target = config_dir / entry.path().filename();
    // Any entry of that name counts, a dangling link or a folder included.
    if (fs::exists(fs::symlink_status(target, tec))) {
      util::log::info(kUtilsTarget, "Database file already exists, skipping: {}", util::path_text(target));
      continue;
    }
    util::log::info(kUtilsTarget, "Copying {} to {}", util::path_text(entry.path()), util::path_text(target));
    bool existed = false;
    // The first failure ends the step. Databases linked before it stay, and a later call skips
    // them and carries on with the rest.
    if (auto st = copy_without_replacing(entry.path(), target, existed); !st) return st;
    // The name was free at the check above but taken by the time of the link, so this is reported
    // as a skip too.
    if (existed) util::log::info(kUtilsTarget, "Database file already exists, skipping: {}", util::path_text(target));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // inner check can run. Without this test a listing cut short would pass as a complete copy.
  if (ec) return util::error(fmt::format("cannot list {}: {}", util::path_text(source_dir), ec.message()));
  return {};
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Without the clamp -5 would wrap to a number near 2^64, and an ordinary marker judged against
  // it would look stale.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

UpdateMarker judge_update_marker(const std::optional<nlohmann::ordered_json>& value, std::uint64_t now_ms) {
  if (!value) return {UpdateMarker::Kind::Absent, 0};
  if (!value->is_object()) return {UpdateMarker::Kind::Malformed, 0};
  auto at = value->find("at");
  if (at == value->end()) return {UpdateMarker::Kind::Malformed, 0};
  std::uint64_t when = 0;
  // Unsigned has to be tested first: is_number_integer is true for unsigned values as well, and
  // 18446744073709551615 read as int64 would come out negative and be refused. The second branch
  // takes signed values from 0 up. The parser stores 1.0, 1e3 and integers beyond 64 bits as
  // floating point, so they end as Malformed.
  if (at->is_number_unsigned()) {
    when = at->get<std::uint64_t>();
  } else if (at->is_number_integer() && at->get<std::int64_t>() >= 0) {
    when = static_cast<std::uint64_t>(at->get<std::int64_t>());
  } else {
    return {UpdateMarker::Kind::Malformed, 0};
  }
  // The comparison keeps the unsigned subtraction from wrapping: with now 1000 and a marker of
  // 1500 the age is 0, hence Fresh.
  const std::uint64_t age = now_ms > when ? now_ms - when : 0;
  // The limit itself is already stale: 299999 is Fresh, 300000 is Stale.
  return {age < kUpdateMarkerTtlMs ? UpdateMarker::Kind::Fresh : UpdateMarker::Kind::Stale, age};
}

bool decide_silent(const std::vector<std::string>& args, const OpenStore& open_store, std::uint64_t now_ms) {
  bool silent = false;
  for (const auto& a : args) silent = silent || a == kSilentArg;
  // The store is opened only when there is a "--silent" to overrule. The marker is left in place
  // because the deep-link step still needs it.
  if (silent) {
    if (auto store = open_store(); store) {
      const auto marker = judge_update_marker((*store)->get(std::string(kUpdateMarkerKey)), now_ms);
      if (marker.kind == UpdateMarker::Kind::Fresh) silent = false;
    }
  }
  util::log::info(kSetupTarget, "[startup] silent={}", silent);
  return silent;
}

void migrate_autostart(const OpenStore& open_store, const util::Result<platform::Autostart*>& autostart) {
  auto store = open_store();
  if (!store) {
    util::log::warn(kSetupTarget, "[startup] autostart migration skipped, store unavailable: {}", store.error());
    return;
  }
  const std::string key(kAutostartMigratedKey);
  // Checked before the facility, so a migrated profile logs nothing even when autostart is
  // unavailable.
  if ((*store)->get(key)) return;
  auto mark_done = [&] {
    (*store)->set(key, true);
    (*store)->save_soon();  // a failed save only means the migration runs again
  };
  if (!autostart) {
    util::log::warn(kSetupTarget, "[startup] autostart state unreadable: {}", autostart.error());
    return;
  }
  auto enabled = (*autostart)->is_enabled();
  if (!enabled) {
    util::log::warn(kSetupTarget, "[startup] autostart state unreadable: {}", enabled.error());
    return;
  }
  // With no entry there is nothing to rewrite, so the migration counts as done.
  if (!*enabled) {
    mark_done();
    return;
  }
  util::Status st = (*autostart)->disable();
  // enable runs only after a successful disable, so st holds whichever of the two failed.
  if (st) st = (*autostart)->enable();
  if (!st) {
    util::log::warn(kSetupTarget, "[startup] autostart re-register failed: {}", st.error());
    return;
  }
  util::log::info(kSetupTarget, "[startup] autostart re-registered with {}", kSilentArg);
  mark_done();
}

std::optional<PendingDeepLink> store_cold_start_deep_link(const std::vector<std::string>& urls,
                                                          const OpenStore& open_store, std::uint64_t now_ms,
                                                          AppData& app_data) {
  if (urls.empty()) return std::nullopt;
  // Only the first URL is parsed. If it is no deep link, later ones are not tried and the marker
  // stays in the store.
  auto link = parse_deep_link_url(urls.front());
  if (!link) return std::nullopt;

  bool suppress = false;
  if (auto store = open_store(); !store) {
    util::log::warn(kSetupTarget, "[update-suppress] failed to load settings.json, not suppressing: {}", store.error());
  } else {
    const std::string key(kUpdateMarkerKey);
    // The verdict is taken before the key is erased, and it is all the switch below needs.
    const auto marker = judge_update_marker((*store)->get(key), now_ms);
    (*store)->erase(key);
    (*store)->save_soon();  // a marker left behind only goes stale
    switch (marker.kind) {
      case UpdateMarker::Kind::Absent:
        util::log::info(kSetupTarget, "[update-suppress] no marker present → not suppressing");
        break;
      case UpdateMarker::Kind::Malformed:
        util::log::warn(kSetupTarget, "[update-suppress] marker malformed (no u64 `at`) → not suppressing");
        break;
      case UpdateMarker::Kind::Fresh:
        util::log::info(kSetupTarget, "[update-suppress] marker age={}ms < ttl={}ms → suppressing argv deep link",
                        marker.age_ms, kUpdateMarkerTtlMs);
        suppress = true;
        break;
      case UpdateMarker::Kind::Stale:
        util::log::info(kSetupTarget,
                        "[update-suppress] marker age={}ms ≥ ttl={}ms → not suppressing (stale residue)",
                        marker.age_ms, kUpdateMarkerTtlMs);
        break;
    }
  }
  if (suppress) {
    util::log::info(kSetupTarget, "Cold-start deep link suppressed (post-update replay): data-len={} apply={}",
                    link->data.size(), link->apply);
    return std::nullopt;
  }
  // The data carries a subscription address: its length is logged, never the text.
  util::log::info(kSetupTarget, "Cold-start deep link config data: data-len={} apply={}", link->data.size(),
                  link->apply);
  app_data.set_pending_deep_link(*link);
  return link;
}

std::string captive_user_agent(std::string_view product, std::string_view version, std::string_view framework,
                               std::string_view locale) {
  // A language tag: a language of 2 to 8 letters, then subtags of 1 to 8 letters or digits.
  bool tag = locale.size() <= 35;
  std::size_t index = 0;
  // Takes one subtag per round and ends at the first bad one. zh-Hans-CN passes as zh, Hans and
  // CN; en_US is a single subtag that fails on the underscore.
  for (std::string_view rest = locale; tag;) {
    const auto dash = rest.find('-');
    const auto subtag = rest.substr(0, dash);
    // The minimum of one refuses the empty subtag that a trailing or doubled dash leaves, as in
    // "en-"; a lone C fails the minimum of two for the language.
    tag = subtag.size() >= (index == 0 ? 2u : 1u) && subtag.size() <= 8;
    for (char c : subtag) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // Digits count only after the first subtag, so es-419 passes.
      tag = tag && (letter || (index > 0 && c >= '0' && c <= '9'));
    }
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
    ++index;
  }
  return fmt::format("{}/{} ({}; windows/x86_64; {})", product, version, framework, tag ? locale : "en-US");
}

// The strings and options are taken by value because the coroutine can outlive the caller's
// arguments. The runtime is held by reference and has to outlive the task.
util::Task<void> captive_host_check(util::Runtime& runtime, std::string url, std::string host,
                                    std::string user_agent, net::HttpOptions options) {
  // Logged before the request is built, since the string is moved into the headers below.
  util::log::info(kSetupTarget, "User-Agent: {}", user_agent);
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", std::move(user_agent)}};
  // A named task: g++ 12 may destroy the temporaries of a co_await expression twice.
  auto exchange = net::http_get(runtime, std::move(request), std::move(options));
  auto outcome = co_await std::move(exchange);
  // A response with an error status still counts as an answer and is logged as a status; only an
  // exchange without a response is an error.
  if (auto* response = std::get_if<net::HttpResponse>(&outcome)) {
    util::log::info(kSetupTarget, "{} status: {}", host, net::status_text(response->status));
  } else {
    util::log::error(kSetupTarget, "{} request error: {}", host, std::get<net::HttpFailure>(outcome).message);
  }
}

util::Result<UpdaterSettings> updater_settings(const nlohmann::json& plugins) {
  // The contains test has to come first: operator[] on a const JSON object requires the key to
  // exist.
  if (!plugins.is_object() || !plugins.contains("updater")) return util::error("the updater has no settings");
  const auto& u = plugins["updater"];
  if (!u.is_object()) return util::error("the updater settings are not an object");
  UpdaterSettings out;
  const auto endpoints = u.find("endpoints");
  if (endpoints == u.end() || !endpoints->is_array() || endpoints->empty())
    return util::error("the updater settings name no endpoints");
  for (const auto& e : *endpoints) {
    if (!e.is_string() || e.get<std::string>().rfind("https://", 0) != 0)
      return util::error(fmt::format("updater endpoint {} is not an https URL", e.dump()));
    out.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = u.find("pubkey");
  if (pubkey == u.end() || !pubkey->is_string()) return util::error("the updater settings have no public key");
  out.pubkey = pubkey->get<std::string>();
  return out;
}

}  // namespace tavrix::core::setup
