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
#include <atomic>
#include <memory>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// A private folder (owner only) made for one download. It is removed with everything in it when
// the last holder lets it go, unless the installer in it was started.
class DownloadFolder {
 public:
  // A new folder "tavrix-update-<random>" under `temp_dir`.
  static util::Result<std::shared_ptr<DownloadFolder>> create(const std::filesystem::path& temp_dir);
  ~DownloadFolder();
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The installer in it runs: the folder stays.
  void keep() { keep_ = true; }

 private:
  explicit DownloadFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::atomic<bool> keep_{false};
};

struct VerifiedInstaller {
  std::string version;
  std::string file_name;            // a plain file name, from the signature's trusted comment
  std::filesystem::path file;       // the verified installer, in `folder`
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::shared_ptr<DownloadFolder> folder;
};

// Whether `name` may name the installer on disk: 1 to 128 letters, digits, '.', '-' and '_', not
// ending in '.', and no device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9 in any letter
// case, with or without an extension: "con.exe" is the console too).
bool usable_installer_name(std::string_view name);

// Reads the trusted comment "version:<v> file:<name>" (words in any order, separated by blanks).
// Exactly one "version:" word is required and at most one "file:" word is allowed.
struct TrustedComment {
  std::string version, file;
};
util::Result<TrustedComment> read_trusted_comment(std::string_view text);

// Downloads the offer's installer into a new private folder under `temp_dir` and checks its
// signature against the configured key; the trusted comment must read "version:<offer's version>
// file:<name>" (a name that is not usable becomes "tavrix-update.exe"). The body goes to the file
// piece by piece as it arrives and is never held whole in memory; an announced length above the
// limit is refused before the body is read, and a body without one is cut off at the limit.
// Events are sent from the blocking pool's thread, in order. On failure nothing is left behind.
util::Task<util::Result<VerifiedInstaller>> download(util::Runtime& runtime, UpdaterConfig config, UpdateOffer offer,
                                                     std::filesystem::path temp_dir, DownloadEvents events);

// Checks the downloaded file's digest once more and launches it silently; a started installer's
// folder is kept. Refuses an installer not newer than `current`.
util::Status install(const VerifiedInstaller& installer, const SemVer& current, platform::UpdateLauncher& launcher);

}  // namespace tavrix::core::update
