/*
 * Installs, examines, starts, stops and removes the TUN service, using the service manager and
 * system functions held in env_. The service folder is the shared state: it holds the copied
 * service and engine, a marker file with the digest of each, and the list of allowed users.
 * ensure_installed writes these records after copying and registering, and
 * installed_service_status later compares them with the shipped files and lets decide_freshness
 * judge. Starting and stopping work by polling the service state against the limits in settings_.
 */
#include "core/engine/tun/service_client.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/tun/privileged_log.hpp"
#include "platform/child_process.hpp"
#include "platform/file_digest.hpp"
#include "platform/system_paths.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;
namespace access = platform::service_access;
using Clock = std::chrono::steady_clock;

// Returns a copy of its own, so the result does not depend on the life of the argument. Text made
// only of blanks becomes empty.
std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A path that cannot be looked at, for example for lack of rights, counts as absent.
bool examinable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Writes to a neighbouring ".tmp" file and renames it over the target, so a reader finds the old
// content or the new and not a half-written file. The inner block closes the stream before the
// rename, since Windows does not normally rename a file that is still open.
util::Status write_whole_file(const fs::path& file, std::string_view content) {
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return util::error(fmt::format("cannot write {}", util::path_text(tmp)));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return util::error(fmt::format("cannot write {}", util::path_text(tmp)));
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return util::error(ec.message());
  }
  return {};
}

// Hexadecimal with prefix, as access masks are usually written: 3 gives "0x3".
std::string mask_text(std::uint32_t mask) { return fmt::format("{:#x}", mask); }

// The engine record of an older installation, no longer written or read.
constexpr std::string_view kRetiredEngineRecord = "engine-path.txt";

// Decimal digits only, not empty, value at most `max`.
bool decimal_at_most(std::string_view part, std::uint64_t max) {
  // Fifteen digits are enough for the largest limit used, 2^48 - 1 = 281474976710655, and keep v
  // far below the range of 64 bits, so the sum cannot overflow.
  if (part.empty() || part.size() > 15) return false;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v <= max;
}

}  // namespace

std::string_view service_state_name(ServiceState s) {
  switch (s) {
    case ServiceState::NotInstalled: return "NotInstalled";
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::Running: return "Running";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Other: return "Other";
  }
  // Reached only by a value that is none of the enumerators.
  return "Other";
}

std::string_view freshness_name(ServiceFreshness f) {
  switch (f) {
    case ServiceFreshness::MissingBinary: return "MissingBinary";
    case ServiceFreshness::MissingService: return "MissingService";
    case ServiceFreshness::NeedsUpgrade: return "NeedsUpgrade";
    case ServiceFreshness::UserNotAllowed: return "UserNotAllowed";
    case ServiceFreshness::UpToDate: return "UpToDate";
  }
  return "NeedsUpgrade";
}

// The numbers are the current-state codes of the Windows service manager. The paused state and the
// transitions to and from it have no counterpart here and become Other.
ServiceState map_current_state(std::uint32_t current_state) {
  switch (current_state) {
    case 1: return ServiceState::Stopped;
    case 2: return ServiceState::StartPending;
    case 3: return ServiceState::StopPending;
    case 4: return ServiceState::Running;
    default: return ServiceState::Other;
  }
}

// The order of the tests is the rule: the first problem found is the one reported. Without usable
// shipped files nothing can be compared, so that comes first. A missing registration is reported
// before differing digests, and a user without access only when everything else is current. The
// early returns also protect facts that installed_service_status leaves unset.
ServiceFreshness decide_freshness(const FreshnessFacts& f) {
  if (!f.shipped_exists || !f.shipped_digest_ok) return ServiceFreshness::MissingBinary;
  if (!f.installed_exists || !f.marker || !f.engine_marker) return ServiceFreshness::NeedsUpgrade;
  if (!f.service_registered) return ServiceFreshness::MissingService;
  // The service and the engine are judged separately, so a new engine alone is enough to ask for
  // an upgrade.
  if (*f.marker != f.shipped_digest || *f.engine_marker != f.shipped_engine_digest) {
    return ServiceFreshness::NeedsUpgrade;
  }
  return f.user_allowed ? ServiceFreshness::UpToDate : ServiceFreshness::UserNotAllowed;
}

// Accepts only the plain numeric form of a SID and refuses well-known groups, because the text
// goes unchanged into the access rules built by service_sddl. "S-1-5-21-1-2-3-1001" is split into
// 5, 21, 1, 2, 3 and 1001 and passes; "S-1-5-11" gives only 5 and 11 and is refused; "AU" fails at
// the prefix.
bool is_user_sid_text(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  std::vector<std::string_view> parts;
  // Starts behind the four characters of "S-1-".
  std::size_t i = 4;
  // Two dashes in a row or a dash at the end give an empty part, which decimal_at_most refuses.
  for (;;) {
    const auto dash = text.find('-', i);
    parts.push_back(text.substr(i, dash == std::string_view::npos ? std::string_view::npos : dash - i));
    if (dash == std::string_view::npos) break;
    i = dash + 1;
  }
  // parts[0]: the identifier authority; then the sub-authorities.
  if (parts.size() < 2 || parts.size() > 16) return false;
  // The identifier authority of a SID is a 48-bit number and each sub-authority a 32-bit one. The
  // upper limit of 16 parts is the authority and at most 15 sub-authorities.
  if (!decimal_at_most(parts[0], (std::uint64_t{1} << 48) - 1)) return false;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    if (!decimal_at_most(parts[k], 0xFFFFFFFFull)) return false;
  }
  // Groups of many users: S-1-1-0 everyone, S-1-5-11 authenticated users, S-1-5-4 interactive,
  // S-1-5-32-545 users and the rest of the built-in domain.
  if (parts.size() < 3) return false;
  // "S-1-5-32-545" has three parts and so passes the size test; the built-in domain needs a test
  // of its own.
  if (parts[0] == "5" && parts[1] == "32") return false;
  return true;
}

// Adds one allow entry with the same rights for each user to the fixed base. The SIDs are inserted
// as they are, so they must have passed is_user_sid_text; ensure_installed checks the new one and
// allowed_users the stored ones.
std::string service_sddl(const std::vector<std::string>& user_sids) {
  std::string sddl(kServiceSddlBase);
  for (const auto& sid : user_sids) sddl += fmt::format("(A;;{};;;{})", kUserRights, sid);
  return sddl;
}

// Windows splits an unquoted service command line at blanks when it looks for the program, so a
// path with a space is put in quotes. A path without one stays bare.
std::string service_binary_path_text(const fs::path& installed) {
  auto text = util::utf8_lossy(util::path_text(installed));
  if (text.find(' ') != std::string::npos) return "\"" + text + "\"";
  return text;
}

ServiceClientEnv ServiceClientEnv::platform_default() {
  ServiceClientEnv env;
  env.sha256 = [](const fs::path& p) { return platform::sha256_file(p); };
  env.service_folder = [] { return platform::tun_service_folder(); };
  // The platform function chooses the folder by itself; the argument is only compared with the
  // result. A caller that means another folder gets an error instead of an installation in the
  // wrong place.
  env.create_folder = [](const fs::path& p) -> util::Status {
    auto made = platform::create_tun_service_folder();
    if (!made) return util::error(made.error());
    if (made.value() != p) return util::error(fmt::format("the service folder is {}, not {}", util::path_text(made.value()), util::path_text(p)));
    return {};
  };
  env.temp_folder = [] { return platform::temp_folder(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

ServiceClient::ServiceClient(ServiceClientEnv env, ServiceClientSettings settings)
    : env_(std::move(env)), settings_(settings) {}

// Gives the place where the copy belongs, whether or not a file is there; nullopt means that the
// service folder is unknown.
std::optional<fs::path> ServiceClient::installed_binary_path() {
  auto dir = env_.service_folder();
  if (!dir) return std::nullopt;
  return platform::executable_path(*dir, "tun-service");
}

std::optional<fs::path> ServiceClient::installed_engine_path() {
  auto dir = env_.service_folder();
  if (!dir) return std::nullopt;
  return platform::executable_path(*dir, "sing-box");
}

std::optional<fs::path> ServiceClient::marker_path() {
  auto dir = env_.service_folder();
  if (!dir) return std::nullopt;
  return *dir / util::u8path(kMarkerFileName);
}

// Reads one SID per line. A missing file gives an empty list, and lines that are no user SID are
// dropped, so damaged content does not get into the access rules. Repeated entries are kept once,
// in the order of their first appearance.
std::vector<std::string> ServiceClient::allowed_users() {
  std::vector<std::string> users;
  auto dir = env_.service_folder();
  if (!dir) return users;
  std::ifstream in(*dir / util::u8path(kAllowedUsersFileName), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The file is read in binary mode, so a carriage return at the end of a line would otherwise
    // make the SID invalid.
    line = trim(line);
    if (is_user_sid_text(line) && std::find(users.begin(), users.end(), line) == users.end()) users.push_back(line);
  }
  return users;
}

// nullopt means that there is no usable record, which decide_freshness answers with NeedsUpgrade.
// An empty file is different: it gives an empty text.
std::optional<std::string> ServiceClient::read_marker(std::string_view name) {
  auto dir = env_.service_folder();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / util::u8path(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // utf8_lossy alters text that is not valid UTF-8, so any difference means that the content is
  // damaged.
  if (in.bad() || util::utf8_lossy(text) != text) return std::nullopt;
  return trim(text);
}

void ServiceClient::append_service_log(const std::string& message) {
  // Written by the elevated installation: into the protected service folder as a privileged log
  // (administrators only, capped), never into a temporary folder that users may prepare.
  auto dir = env_.service_folder();
  if (!dir) return;
  std::error_code ec;
  // A missing folder is made through create_folder and not by the log itself, so it comes from the
  // same function as in an installation. If that is not possible, the message is dropped and the
  // caller goes on.
  if (!fs::is_directory(*dir, ec) && (!env_.create_folder || !env_.create_folder(*dir))) return;
  core::tun::append_privileged_log(*dir / util::u8path(kServiceLogName), message);
}

// Asks only for the rights to connect and to read the status. NotInstalled covers every failure to
// open the manager or the service, not just an absent one; Other also covers a service that opened
// but did not report its status.
ServiceState ServiceClient::query_service_state() {
  auto manager = env_.open_manager(access::kManagerConnect);
  if (!manager) return ServiceState::NotInstalled;
  auto service = manager.value()->open_service(std::string(kServiceName), access::kQueryStatus);
  if (!service) return ServiceState::NotInstalled;
  auto status = service.value()->query_status();
  if (!status) return ServiceState::Other;
  return map_current_state(status.value().current_state);
}

// Reads the state before looking at the clock, so a service that has already stopped returns at
// once without a sleep. Past stop_limit the error names the last state seen, which tells a service
// stuck while stopping from one that is still running.
util::Status ServiceClient::wait_until_stopped(platform::ServiceHandle& service) {
  const auto started = Clock::now();
  for (;;) {
    auto status = service.query_status();
    if (!status) return util::error(fmt::format("QueryServiceStatusEx failed: {}", status.error().message));
    if (status.value().current_state == 1) return {};
    if (Clock::now() - started >= settings_.stop_limit) {
      return util::error(fmt::format("wait_until_stopped timeout, current={}", status.value().current_state));
    }
    env_.sleep(settings_.poll);
  }
}

// Succeeds when the service cannot be opened, which includes the case that it is not installed:
// there is nothing for this user to stop. Once it is opened, success means that the stopped state
// was really seen.
util::Status ServiceClient::stop_service() {
  const auto mask = access::kManagerConnect;
  auto manager = env_.open_manager(mask);
  if (!manager) return util::error(fmt::format("OpenSCManagerW({}) failed: {}", mask_text(mask), manager.error().message));
  auto service = manager.value()->open_service(std::string(kServiceName), access::kStop | access::kQueryStatus);
  if (!service) {
    // Installed for other users only: their session is not this user's to end.
    if (service.error().code == platform::service_error::kAccessDenied) {
      util::log::warn(kScmTarget, "stop_service: not allowed to stop the service (installed for other users)");
    }
    return {};
  }
  (void)service.value()->control_stop();
  // The answer to the stop request is not looked at, because a service that is already stopped
  // refuses it too. The state read while waiting decides.
  if (auto waited = wait_until_stopped(*service.value()); !waited) {
    util::log::warn(kScmTarget, "stop_service: {}", waited.error());
    // Not stopped (still stop pending, or not answering at all): the engine and its DNS change
    // may well remain, so the stop did not happen.
    return util::error(fmt::format("the TUN service did not stop: {}", waited.error()));
  }
  return {};
}

// Gathers the facts without changing anything. Each group is read only if the earlier ones make it
// useful; the rest keep their defaults, and decide_freshness returns before it would use them.
ServiceFreshness ServiceClient::installed_service_status(const fs::path& shipped, const fs::path& shipped_engine,
                                                         const std::string& user_sid) {
  FreshnessFacts facts;
  facts.shipped_exists = examinable(shipped) && examinable(shipped_engine);
  if (facts.shipped_exists) {
    auto digest = env_.sha256(shipped);
    auto engine_digest = env_.sha256(shipped_engine);
    // Both digests must exist before either value is read, since a failed result has none.
    facts.shipped_digest_ok = digest.ok() && engine_digest.ok();
    if (facts.shipped_digest_ok) {
      facts.shipped_digest = digest.value();
      facts.shipped_engine_digest = engine_digest.value();
    }
  }
  if (facts.shipped_exists && facts.shipped_digest_ok) {
    facts.marker = read_marker(kMarkerFileName);
    facts.engine_marker = read_marker(kEngineMarkerFileName);
    auto installed = installed_binary_path();
    auto installed_engine = installed_engine_path();
    facts.installed_exists = installed && examinable(*installed) && installed_engine && examinable(*installed_engine);
    // Without the copies or the markers the answer is NeedsUpgrade anyway, so the service manager
    // is not asked.
    if (facts.installed_exists && facts.marker && facts.engine_marker) {
      facts.service_registered = query_service_state() != ServiceState::NotInstalled;
    }
    const auto users = allowed_users();
    facts.user_allowed = std::find(users.begin(), users.end(), user_sid) != users.end();
  }
  return decide_freshness(facts);
}

// Removes the registration but not the files. A service that cannot be opened counts as already
// gone. A stop that takes too long is only logged and the deletion still goes on.
util::Status ServiceClient::stop_and_delete_service(platform::ServiceManager& manager) {
  auto service = manager.open_service(std::string(kServiceName), access::kDelete | access::kStop | access::kQueryStatus);
  if (!service) return {};
  (void)service.value()->control_stop();
  if (auto waited = wait_until_stopped(*service.value()); !waited) {
    util::log::warn(kScmTarget, "stop_and_delete_service: {}", waited.error());
  }
  // Windows only marks the service here; the entry disappears once the service has stopped and the
  // last handle to it is closed.
  if (auto deleted = service.value()->mark_for_delete(); !deleted) {
    return util::error(fmt::format("DeleteService failed: {}", deleted.error().message));
  }
  // This handle must be closed before the loop, or it would itself keep the entry alive until the
  // limit.
  service.value().reset();
  const auto started = Clock::now();
  for (;;) {
    auto again = manager.open_service(std::string(kServiceName), access::kQueryStatus);
    if (!again) return {};
    // The limit ends the waiting, not the operation. If the entry is still there, the
    // create_service call in ensure_installed reports it.
    if (Clock::now() - started >= settings_.gone_limit) return {};
    env_.sleep(settings_.poll);
  }
}

// Windows can keep an executable locked for a moment after its process has ended, so a failed copy
// is tried again after a pause, up to copy_attempts times. The error returned is that of the last
// attempt.
util::Status ServiceClient::copy_with_retry(const fs::path& from, const fs::path& to) {
  std::error_code last;
  for (int attempt = 0; attempt < settings_.copy_attempts; ++attempt) {
    // The old copy goes first: overwriting in place is not reliable with every run time.
    std::error_code ec;
    fs::remove(to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) return {};
    last = ec;
    env_.sleep(settings_.copy_pause);
  }
  return util::error(last.message());
}

// Brings the installation to the shipped files and adds the user to those allowed. The arguments,
// the digests, the folder and the rights on the service manager are checked first, so that a
// failure there leaves the existing service in place. Then the old service is removed, both files
// are copied and checked, the service is registered with its access rules, and the records are
// written.
util::Status ServiceClient::ensure_installed(const fs::path& shipped, const fs::path& shipped_engine,
                                             const std::string& user_sid) {
  if (!examinable(shipped)) return util::error(fmt::format("bundled service exe does not exist: {}", util::path_text(shipped)));
  if (!examinable(shipped_engine)) {
    return util::error(fmt::format("bundled engine does not exist: {}", util::path_text(shipped_engine)));
  }
  if (!is_user_sid_text(user_sid)) return util::error(fmt::format("not a user SID: {}", user_sid));
  auto digest = env_.sha256(shipped);
  if (!digest) return util::error(fmt::format("compute hash failed: {}", digest.error()));
  auto engine_digest = env_.sha256(shipped_engine);
  if (!engine_digest) return util::error(fmt::format("compute engine hash failed: {}", engine_digest.error()));
  auto dir = env_.service_folder();
  if (!dir) return util::error(fmt::format("mkdir ProgramData\\Tavrix\\service: {}", dir.error()));
  if (auto made = env_.create_folder(*dir); !made) {
    return util::error(fmt::format("mkdir ProgramData\\Tavrix\\service: {}", made.error()));
  }
  const auto installed = platform::executable_path(*dir, "tun-service");
  const auto installed_engine = platform::executable_path(*dir, "sing-box");

  // The right to create services is asked for before anything is removed: a caller without it
  // fails here and the present installation stays.
  const auto mask = access::kManagerConnect | access::kManagerCreateService;
  auto manager = env_.open_manager(mask);
  if (!manager) return util::error(fmt::format("OpenSCManagerW({}) failed: {}", mask_text(mask), manager.error().message));

  // Read before the service is replaced, because the new one starts with fresh access rules and
  // the users allowed earlier must be carried over.
  auto users = allowed_users();
  const bool user_allowed = std::find(users.begin(), users.end(), user_sid) != users.end();
  const auto current_marker = read_marker(kMarkerFileName);
  const auto current_engine_marker = read_marker(kEngineMarkerFileName);
  // A missing marker is nullopt and equals no digest. A new user leads to a full reinstallation
  // even if both digests match, since the rights are set only when the service is created.
  if (user_allowed && current_marker == digest.value() && current_engine_marker == engine_digest.value() &&
      examinable(installed) && examinable(installed_engine) && query_service_state() != ServiceState::NotInstalled) {
    append_service_log("ensure_installed: already up to date, no-op");
    return {};
  }
  if (!user_allowed) users.push_back(user_sid);

  // The old service must go before the copying, because Windows does not let a running executable
  // be replaced, and create_service needs the name to be free.
  if (auto removed = stop_and_delete_service(*manager.value()); !removed) return removed;
  // Each copy must be the file that was hashed: a file swapped in between is not installed.
  const auto copy_checked = [this](const fs::path& from, const fs::path& to, const std::string& expected,
                                   std::string_view what) -> util::Status {
    if (auto copied = copy_with_retry(from, to); !copied) {
      return util::error(fmt::format("copy {}: {}", what, copied.error()));
    }
    auto copied_digest = env_.sha256(to);
    if (!copied_digest || copied_digest.value() != expected) {
      std::error_code ec;
      fs::remove(to, ec);
      return util::error(fmt::format("copy {}: digest mismatch", what));
    }
    return {};
  };
  if (auto s = copy_checked(shipped, installed, digest.value(), "binary"); !s) return s;
  if (auto s = copy_checked(shipped_engine, installed_engine, engine_digest.value(), "engine"); !s) return s;

  platform::ServiceRegistration registration{std::string(kServiceName), std::string(kServiceDisplayName),
                                             service_binary_path_text(installed)};
  auto created = manager.value()->create_service(registration);
  if (!created) return util::error(fmt::format("CreateServiceW failed: {}", created.error().message));
  // The rules are built from the whole list, earlier users and the new one, as they replace what
  // the service got at creation.
  if (auto secured = created.value()->set_dacl_from_sddl(service_sddl(users)); !secured) {
    return util::error(fmt::format("SetServiceObjectSecurity failed: {}", secured.error().message));
  }
  created.value().reset();

  // One SID per line, the form that allowed_users reads back.
  std::string user_lines;
  for (const auto& u : users) user_lines += u + "\n";
  if (auto written = write_whole_file(*dir / util::u8path(kAllowedUsersFileName), user_lines); !written) {
    return util::error(fmt::format("write allowed users: {}", written.error()));
  }
  // The digests are recorded only after copying and registering have succeeded, the one of the
  // service last. If an upgrade breaks off earlier, the old digest of a changed file still differs
  // from the shipped one and the next check asks for the upgrade again.
  if (auto written = write_whole_file(*dir / util::u8path(kEngineMarkerFileName), engine_digest.value()); !written) {
    return util::error(fmt::format("write engine marker: {}", written.error()));
  }
  if (auto written = write_whole_file(*dir / util::u8path(kMarkerFileName), digest.value()); !written) {
    return util::error(fmt::format("write marker: {}", written.error()));
  }
  std::error_code ec;
  // The file is usually absent, so the outcome is ignored.
  fs::remove(*dir / util::u8path(kRetiredEngineRecord), ec);
  append_service_log(fmt::format("ensure_installed: OK ({} -> {}; engine {} -> {}; users {})", util::path_text(shipped),
                                 util::path_text(installed), util::path_text(shipped_engine), util::path_text(installed_engine),
                                 fmt::join(users, " ")));
  return {};
}

// Leaves the service running with exactly these arguments. They are handed over only at the start,
// so an instance that is already running has those of an earlier start and must be stopped first.
// The steps are: let a pending change settle, stop what runs, start, and wait for Running.
util::Status ServiceClient::start_service_with_args(const std::vector<std::string>& args) {
  const auto mask = access::kManagerConnect;
  auto manager = env_.open_manager(mask);
  if (!manager) return util::error(fmt::format("OpenSCManagerW({}) failed: {}", mask_text(mask), manager.error().message));
  // The stop right is requested along with the start right because the same handle may have to end
  // a stale instance.
  const auto service_mask = access::kStop | access::kStart | access::kQueryStatus;
  auto opened = manager.value()->open_service(std::string(kServiceName), service_mask);
  if (!opened) {
    return util::error(fmt::format("OpenServiceW({}) failed: {}", mask_text(service_mask), opened.error().message));
  }
  auto& service = *opened.value();
  const auto query = [&service]() -> util::Result<ServiceState> {
    auto status = service.query_status();
    if (!status) return util::error(fmt::format("QueryServiceStatusEx failed: {}", status.error().message));
    return map_current_state(status.value().current_state);
  };

  // Waits for a pending start or stop to finish, since requests made in between tend to be
  // refused. At settle_limit the pending state is taken as it is: a pending stop gets a further
  // wait below, and a pending start is left to the handling of the start request.
  auto started = Clock::now();
  ServiceState settled = ServiceState::Other;
  for (;;) {
    auto state = query();
    if (!state) return util::error(state.error());
    settled = state.value();
    if (settled != ServiceState::StartPending && settled != ServiceState::StopPending) break;
    if (Clock::now() - started >= settings_.settle_limit) break;
    env_.sleep(settings_.poll);
  }
  // Unlike in stop_service, a refused stop request is an error here, because this is called only
  // when the service is known or reported to be running.
  const auto stop_stale = [&]() -> util::Status {
    if (auto stopped = service.control_stop(); !stopped) {
      return util::error(fmt::format("ControlService(STOP) failed: {}", stopped.error().message));
    }
    return wait_until_stopped(service);
  };
  if (settled == ServiceState::Running) {
    util::log::warn(kScmTarget, "start_service_with_args: stale service already running; stopping before restart");
    if (auto s = stop_stale(); !s) return s;
  } else if (settled == ServiceState::StopPending) {
    if (auto s = wait_until_stopped(service); !s) return s;
  }

  // The service may have come up since its state was read, for example through another caller.
  // That one error is answered by stopping it and trying once more; other errors, and a second
  // failure, are returned.
  auto request = service.start(args);
  if (!request) {
    if (request.error().code != platform::service_error::kServiceAlreadyRunning) {
      return util::error(fmt::format("StartServiceW failed: {}", request.error().message));
    }
    util::log::warn(kScmTarget, "StartServiceW reported service already running; stopping stale service and retrying");
    if (auto s = stop_stale(); !s) return s;
    auto retry = service.start(args);
    if (!retry) return util::error(fmt::format("StartServiceW retry failed: {}", retry.error().message));
  }

  // The clock is set anew so that running_limit counts from the start request and not from the
  // settling phase.
  started = Clock::now();
  for (;;) {
    auto state = query();
    if (!state) return util::error(state.error());
    if (state.value() == ServiceState::Running) return {};
    const bool pending = state.value() == ServiceState::StartPending || state.value() == ServiceState::StopPending;
    // A state that is neither Running nor pending ends the wait at once: a service that quits
    // during its start is reported without waiting for the limit.
    if (!pending || Clock::now() - started >= settings_.running_limit) {
      return util::error(fmt::format("service did not reach Running (state = {})", service_state_name(state.value())));
    }
    env_.sleep(settings_.poll);
  }
}

// Removes the service, the copies and the records. A step that fails does not hold back the ones
// after it, so remains of a partial installation can be cleared too.
util::Status ServiceClient::uninstall() {
  const auto mask = access::kManagerConnect | access::kManagerCreateService;
  // The service goes first, as its executable cannot be deleted on Windows while it is running.
  if (auto manager = env_.open_manager(mask)) (void)stop_and_delete_service(*manager.value());
  std::error_code ec;
  if (auto installed = installed_binary_path()) fs::remove(*installed, ec);
  if (auto marker = marker_path()) fs::remove(*marker, ec);
  if (auto engine = installed_engine_path()) fs::remove(*engine, ec);
  if (auto dir = env_.service_folder()) {
    for (auto name : {kEngineMarkerFileName, kAllowedUsersFileName, kRetiredEngineRecord}) {
      fs::remove(*dir / util::u8path(name), ec);
    }
  }
  // The log lies in the service folder, so the folder itself is kept, and is made again if it was
  // missing.
  append_service_log("uninstall: done");
  return {};
}

}  // namespace tavrix::core::engine::tun
