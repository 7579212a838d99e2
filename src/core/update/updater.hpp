// The application's updater: asks the update endpoints for a manifest, downloads the offered
// installer with its signature checked as it arrives, and hands a verified installer to the
// platform's launcher. The manifest is described in MANIFEST.md beside this file.
//
// Every exchange is HTTPS only (redirects included, at most 5). A check tries the endpoints in
// order and moves to the next one on a transport error, a status outside 2xx or a manifest that
// is not usable; the first usable manifest decides. Nothing is installed unless it came from a
// verified download of an update newer than the running version.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/product/product_config.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::platform {
class UpdateLauncher;
}

namespace tavrix::core::update {

inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
inline constexpr std::size_t kMaxInstallerBytes = 512u << 20;

// The platform key of this build's entry in a manifest.
std::string_view platform_key();

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https URLs, tried in order
  std::string pubkey;                  // the release key; empty: updates are not configured
  SemVer current_version;
  std::string current_version_text;
  std::string platform = std::string(platform_key());
  std::string ca_file;  // trust anchors; empty: the system's store
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  std::size_t max_installer_bytes = kMaxInstallerBytes;
};

// An update the manifest offers for this platform.
struct UpdateOffer {
  std::string version;  // as the manifest wrote it
  std::string date;     // "pub_date", or empty
  std::string body;     // "notes", or empty
  std::string url;      // https
  std::string signature;
  nlohmann::ordered_json raw;  // the manifest as received
};

// Reads a manifest. Answers the offer when its version is newer than `current`, nothing when it
// is not; fails when the manifest is not usable for `platform`.
util::Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body, std::string_view platform,
                                                        const SemVer& current);

struct CheckRequest {
  std::chrono::milliseconds timeout{5000};  // each request
  std::vector<std::pair<std::string, std::string>> headers;
};

util::Task<util::Result<std::optional<UpdateOffer>>> check(util::Runtime& runtime, UpdaterConfig config,
                                                           CheckRequest request);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

struct VerifiedInstaller {
  std::string version;
  std::string file_name;  // a plain file name, from the signature's trusted comment
  std::string bytes;
  std::array<std::uint8_t, 32> sha256{};
};

// Downloads the offer's installer and checks its signature against the configured key; the
// trusted comment must read "version:<offer's version> file:<name>". Events are sent from the
// blocking pool's thread, in order.
util::Task<util::Result<VerifiedInstaller>> download(util::Runtime& runtime, UpdaterConfig config, UpdateOffer offer,
                                                     DownloadEvents events);

// Writes the installer into a new private folder under `temp_dir`, checks its digest once more
// and launches it silently. Refuses an installer not newer than `current`.
util::Status install(const VerifiedInstaller& installer, const SemVer& current, const std::filesystem::path& temp_dir,
                     platform::UpdateLauncher& launcher);

}  // namespace tavrix::core::update
