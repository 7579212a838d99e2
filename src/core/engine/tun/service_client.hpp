// The client of the TUN helper service "TavrixTunService": installation and upgrade from the
// service executable and the engine shipped beside the application, the digest markers that tell
// whether the installation is current, the service's access rights (so that the users on whose
// behalf it was installed, and no other unelevated user, may start and stop it), start with the
// three start arguments of a TUN run, stop, state and removal, and the plain-text installation
// log "service.log".
//
// Files, all in the protected service folder (platform/system_paths.hpp):
//   tun-service(.exe)   the installed copy of the shipped service executable
//   sing-box(.exe)      the installed copy of the shipped engine: the only engine the service runs
//   engine.sha256       the engine copy's digest, taken after the copy (64 lowercase hex digits)
//   allowed-users.txt   the SIDs of the users allowed to start and stop the service, one a line
//   binary.sha256       the shipped service executable's digest, written last, so that an
//                       installation that fails anywhere is not taken as current
//   service.log         the installation log
//
// Every operation blocks (service calls and polling sleeps); callers run them on the blocking
// pool or hold the engine lock across them. Every wait has a limit, and every limit is a setting.
// No lock is taken here: the engine lock (application) or the helper process orders the changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/egress/engine_seams.hpp"
#include "platform/service_manager.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine::tun {

using egress::ServiceState;

inline constexpr std::string_view kServiceName = "TavrixTunService";
inline constexpr std::string_view kServiceDisplayName = "Tavrix TUN Service";
// SYSTEM and Administrators as usual; interactive and service users may only look. service_sddl()
// adds one entry per allowed user: query status, start and stop.
inline constexpr std::string_view kServiceSddlBase =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";
inline constexpr std::string_view kUserRights = "LCRPWP";
inline constexpr std::string_view kMarkerFileName = "binary.sha256";
inline constexpr std::string_view kEngineMarkerFileName = "engine.sha256";
inline constexpr std::string_view kAllowedUsersFileName = "allowed-users.txt";
inline constexpr std::string_view kServiceLogName = "service.log";
inline constexpr std::string_view kScmTarget = "tun_service::scm";

// MissingBinary: the shipped service or engine cannot be read. UserNotAllowed: the installation is
// current but was made for other users; installing again adds the current one.
enum class ServiceFreshness { MissingBinary, MissingService, NeedsUpgrade, UserNotAllowed, UpToDate };

// Whether `text` is a user's SID as the installation accepts it: "S-1-", an identifier authority
// (decimal, below 2^48) and one to fifteen sub-authorities (decimal, below 2^32), joined by '-',
// nothing else. Well-known group SIDs that stand for many users (everyone, authenticated users,
// the built-in domain's groups and the like: fewer than two sub-authorities, or S-1-5-32-...) are
// refused, since the entry would open the service to all of them.
bool is_user_sid_text(std::string_view text);

// The service's security descriptor: kServiceSddlBase and one entry granting kUserRights per SID.
std::string service_sddl(const std::vector<std::string>& user_sids);

std::string_view service_state_name(ServiceState s);
std::string_view freshness_name(ServiceFreshness f);
// Windows' current-state numbers: 1 Stopped, 2 StartPending, 3 StopPending, 4 Running, else Other.
ServiceState map_current_state(std::uint32_t current_state);

// What the freshness decision looks at, in the order it looks.
struct FreshnessFacts {
  bool shipped_exists = false;  // the service executable and the engine
  bool shipped_digest_ok = false;
  std::string shipped_digest;
  std::string shipped_engine_digest;
  bool installed_exists = false;             // both installed copies
  std::optional<std::string> marker;         // trimmed; absent when missing or unreadable
  std::optional<std::string> engine_marker;  // the same for engine.sha256
  bool service_registered = false;          // query_service_state() != NotInstalled
  bool user_allowed = false;                // the current user's SID is in allowed-users.txt
};
ServiceFreshness decide_freshness(const FreshnessFacts& facts);

// The registration's binary path: bare, or in double quotes when it contains a blank.
std::string service_binary_path_text(const std::filesystem::path& installed);

struct ServiceClientSettings {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds stop_limit{10'000};     // wait_until_stopped
  std::chrono::milliseconds settle_limit{15'000};   // start: pending states before the request
  std::chrono::milliseconds running_limit{15'000};  // start: until Running
  std::chrono::milliseconds gone_limit{10'000};     // deletion: until the service is gone
  int copy_attempts = 10;
  std::chrono::milliseconds copy_pause{500};
};

// The world the client acts on. The defaults are the platform's.
struct ServiceClientEnv {
  std::function<platform::ServiceResult<std::unique_ptr<platform::ServiceManager>>(std::uint32_t)> open_manager =
      platform::open_service_manager;
  std::function<util::Result<std::string>(const std::filesystem::path&)> sha256;
  // The protected service folder (not created by the lookup) and its creation (the platform's
  // creates <program data>/Tavrix/service with both folders protected, whatever path it is given).
  std::function<util::Result<std::filesystem::path>()> service_folder;
  std::function<util::Status(const std::filesystem::path&)> create_folder;
  // Where the installation log goes when the service folder is unknown.
  std::function<util::Result<std::filesystem::path>()> temp_folder;
  std::function<void(std::chrono::milliseconds)> sleep;

  static ServiceClientEnv platform_default();
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceClientEnv env = ServiceClientEnv::platform_default(), ServiceClientSettings settings = {});

  // Never fails: a manager or service that cannot be opened is NotInstalled, a failed query Other.
  ServiceState query_service_state();
  // Fails only when the manager cannot be opened; an absent or stopped service is a success.
  // A stop that does not end within the limit is logged as a warning.
  util::Status stop_service();
  // shipped/shipped_engine: the service executable and the engine beside the application;
  // user_sid: the user who is about to start the service.
  ServiceFreshness installed_service_status(const std::filesystem::path& shipped,
                                            const std::filesystem::path& shipped_engine,
                                            const std::string& user_sid);
  util::Status start_service_with_args(const std::vector<std::string>& args);
  // Needs administrator rights. Copies the service executable and the engine into the service
  // folder (each copy hashed after copying and compared with the shipped file), registers the
  // service for the users already allowed plus `user_sid`, and writes the records. A no-op when
  // the installation is current and `user_sid` is allowed already.
  util::Status ensure_installed(const std::filesystem::path& shipped, const std::filesystem::path& shipped_engine,
                                const std::string& user_sid);
  // Always succeeds; logs "uninstall: done".
  util::Status uninstall();

  void append_service_log(const std::string& message);

  std::optional<std::filesystem::path> installed_binary_path();
  std::optional<std::filesystem::path> installed_engine_path();
  std::optional<std::filesystem::path> marker_path();
  // The SIDs in allowed-users.txt that are user SIDs (others are dropped); empty when none.
  std::vector<std::string> allowed_users();

 private:
  util::Status wait_until_stopped(platform::ServiceHandle& service);
  util::Status stop_and_delete_service(platform::ServiceManager& manager);
  util::Status copy_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);
  std::optional<std::string> read_marker(std::string_view name);

  ServiceClientEnv env_;
  ServiceClientSettings settings_;
};

}  // namespace tavrix::core::engine::tun
