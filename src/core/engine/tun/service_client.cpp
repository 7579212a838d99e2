#include "core/engine/tun/service_client.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/tun/engine_record.hpp"
#include "core/tun/privileged_log.hpp"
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

std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool examinable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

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

std::string mask_text(std::uint32_t mask) { return fmt::format("{:#x}", mask); }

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
  return "Other";
}

std::string_view freshness_name(ServiceFreshness f) {
  switch (f) {
    case ServiceFreshness::MissingBinary: return "MissingBinary";
    case ServiceFreshness::MissingService: return "MissingService";
    case ServiceFreshness::NeedsUpgrade: return "NeedsUpgrade";
    case ServiceFreshness::UpToDate: return "UpToDate";
  }
  return "NeedsUpgrade";
}

ServiceState map_current_state(std::uint32_t current_state) {
  switch (current_state) {
    case 1: return ServiceState::Stopped;
    case 2: return ServiceState::StartPending;
    case 3: return ServiceState::StopPending;
    case 4: return ServiceState::Running;
    default: return ServiceState::Other;
  }
}

ServiceFreshness decide_freshness(const FreshnessFacts& f) {
  if (!f.shipped_exists || !f.shipped_digest_ok) return ServiceFreshness::MissingBinary;
  if (!f.installed_exists || !f.marker) return ServiceFreshness::NeedsUpgrade;
  if (!f.service_registered) return ServiceFreshness::MissingService;
  return *f.marker == f.shipped_digest ? ServiceFreshness::UpToDate : ServiceFreshness::NeedsUpgrade;
}

std::string service_binary_path_text(const fs::path& installed) {
  auto text = util::utf8_lossy(util::path_text(installed));
  if (text.find(' ') != std::string::npos) return "\"" + text + "\"";
  return text;
}

ServiceClientEnv ServiceClientEnv::platform_default() {
  ServiceClientEnv env;
  env.sha256 = [](const fs::path& p) { return platform::sha256_file(p); };
  env.service_folder = [] { return platform::tun_service_folder(); };
  env.create_folder = [](const fs::path& p) { return platform::create_protected_folder(p); };
  env.temp_folder = [] { return platform::temp_folder(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
#ifdef _WIN32
  env.installed_name = "tun-service.exe";
#else
  env.installed_name = "tun-service";
#endif
  return env;
}

ServiceClient::ServiceClient(ServiceClientEnv env, ServiceClientSettings settings)
    : env_(std::move(env)), settings_(settings) {}

std::optional<fs::path> ServiceClient::installed_binary_path() {
  auto dir = env_.service_folder();
  if (!dir) return std::nullopt;
  return *dir / util::u8path(env_.installed_name);
}

std::optional<fs::path> ServiceClient::marker_path() {
  auto dir = env_.service_folder();
  if (!dir) return std::nullopt;
  return *dir / util::u8path(kMarkerFileName);
}

std::optional<std::string> ServiceClient::read_marker() {
  auto path = marker_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || util::utf8_lossy(text) != text) return std::nullopt;
  return trim(text);
}

void ServiceClient::append_service_log(const std::string& message) {
  // Written by the elevated installation: into the protected service folder as a privileged log
  // (administrators only, capped), never into a temporary folder that users may prepare.
  auto dir = env_.service_folder();
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec) && (!env_.create_folder || !env_.create_folder(*dir))) return;
  core::tun::append_privileged_log(*dir / util::u8path(kServiceLogName), message);
}

ServiceState ServiceClient::query_service_state() {
  auto manager = env_.open_manager(access::kManagerConnect);
  if (!manager) return ServiceState::NotInstalled;
  auto service = manager.value()->open_service(std::string(kServiceName), access::kQueryStatus);
  if (!service) return ServiceState::NotInstalled;
  auto status = service.value()->query_status();
  if (!status) return ServiceState::Other;
  return map_current_state(status.value().current_state);
}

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

util::Status ServiceClient::stop_service() {
  const auto mask = access::kManagerConnect;
  auto manager = env_.open_manager(mask);
  if (!manager) return util::error(fmt::format("OpenSCManagerW({}) failed: {}", mask_text(mask), manager.error().message));
  auto service = manager.value()->open_service(std::string(kServiceName), access::kStop | access::kQueryStatus);
  if (!service) return {};
  (void)service.value()->control_stop();
  if (auto waited = wait_until_stopped(*service.value()); !waited) {
    util::log::warn(kScmTarget, "stop_service: {}", waited.error());
  }
  return {};
}

ServiceFreshness ServiceClient::installed_service_status(const fs::path& shipped) {
  FreshnessFacts facts;
  facts.shipped_exists = examinable(shipped);
  if (facts.shipped_exists) {
    auto digest = env_.sha256(shipped);
    facts.shipped_digest_ok = digest.ok();
    if (digest) facts.shipped_digest = digest.value();
  }
  if (facts.shipped_exists && facts.shipped_digest_ok) {
    facts.marker = read_marker();
    auto installed = installed_binary_path();
    facts.installed_exists = installed && examinable(*installed);
    if (facts.installed_exists && facts.marker) {
      facts.service_registered = query_service_state() != ServiceState::NotInstalled;
    }
  }
  return decide_freshness(facts);
}

util::Status ServiceClient::stop_and_delete_service(platform::ServiceManager& manager) {
  auto service = manager.open_service(std::string(kServiceName), access::kDelete | access::kStop | access::kQueryStatus);
  if (!service) return {};
  (void)service.value()->control_stop();
  if (auto waited = wait_until_stopped(*service.value()); !waited) {
    util::log::warn(kScmTarget, "stop_and_delete_service: {}", waited.error());
  }
  if (auto deleted = service.value()->mark_for_delete(); !deleted) {
    return util::error(fmt::format("DeleteService failed: {}", deleted.error().message));
  }
  service.value().reset();
  const auto started = Clock::now();
  for (;;) {
    auto again = manager.open_service(std::string(kServiceName), access::kQueryStatus);
    if (!again) return {};
    if (Clock::now() - started >= settings_.gone_limit) return {};
    env_.sleep(settings_.poll);
  }
}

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

util::Status ServiceClient::ensure_installed(const fs::path& shipped, const fs::path& engine) {
  if (!examinable(shipped)) return util::error(fmt::format("bundled service exe does not exist: {}", util::path_text(shipped)));
  auto digest = env_.sha256(shipped);
  if (!digest) return util::error(fmt::format("compute hash failed: {}", digest.error()));
  auto dir = env_.service_folder();
  if (!dir) return util::error(fmt::format("mkdir ProgramData\\Tavrix\\service: {}", dir.error()));
  if (auto made = env_.create_folder(*dir); !made) {
    return util::error(fmt::format("mkdir ProgramData\\Tavrix\\service: {}", made.error()));
  }
  const auto installed = *dir / util::u8path(env_.installed_name);
  const auto marker = *dir / util::u8path(kMarkerFileName);

  const auto mask = access::kManagerConnect | access::kManagerCreateService;
  auto manager = env_.open_manager(mask);
  if (!manager) return util::error(fmt::format("OpenSCManagerW({}) failed: {}", mask_text(mask), manager.error().message));

  const auto current_marker = read_marker();
  auto recorded_engine = core::tun::read_engine_record(*dir);
  if (current_marker && *current_marker == digest.value() && examinable(installed) && recorded_engine &&
      recorded_engine.value() == engine && query_service_state() != ServiceState::NotInstalled) {
    append_service_log("ensure_installed: already up to date, no-op");
    return {};
  }

  if (auto removed = stop_and_delete_service(*manager.value()); !removed) return removed;
  if (auto copied = copy_with_retry(shipped, installed); !copied) {
    return util::error(fmt::format("copy binary: {}", copied.error()));
  }
  // The copy must be the file that was hashed: a file swapped in between is not installed.
  auto copied_digest = env_.sha256(installed);
  if (!copied_digest || copied_digest.value() != digest.value()) {
    std::error_code ec;
    fs::remove(installed, ec);
    return util::error("copy binary: digest mismatch");
  }
  if (auto written = core::tun::write_engine_record(*dir, engine); !written) {
    return util::error(fmt::format("write engine path: {}", written.error()));
  }

  platform::ServiceRegistration registration{std::string(kServiceName), std::string(kServiceDisplayName),
                                             service_binary_path_text(installed)};
  auto created = manager.value()->create_service(registration);
  if (!created) return util::error(fmt::format("CreateServiceW failed: {}", created.error().message));
  if (auto secured = created.value()->set_dacl_from_sddl(std::string(kServiceSddl)); !secured) {
    return util::error(fmt::format("SetServiceObjectSecurity failed: {}", secured.error().message));
  }
  created.value().reset();

  if (auto written = write_whole_file(marker, digest.value()); !written) {
    return util::error(fmt::format("write marker: {}", written.error()));
  }
  append_service_log(fmt::format("ensure_installed: OK ({} -> {})", util::path_text(shipped), util::path_text(installed)));
  return {};
}

util::Status ServiceClient::start_service_with_args(const std::vector<std::string>& args) {
  const auto mask = access::kManagerConnect;
  auto manager = env_.open_manager(mask);
  if (!manager) return util::error(fmt::format("OpenSCManagerW({}) failed: {}", mask_text(mask), manager.error().message));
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

  started = Clock::now();
  for (;;) {
    auto state = query();
    if (!state) return util::error(state.error());
    if (state.value() == ServiceState::Running) return {};
    const bool pending = state.value() == ServiceState::StartPending || state.value() == ServiceState::StopPending;
    if (!pending || Clock::now() - started >= settings_.running_limit) {
      return util::error(fmt::format("service did not reach Running (state = {})", service_state_name(state.value())));
    }
    env_.sleep(settings_.poll);
  }
}

util::Status ServiceClient::uninstall() {
  const auto mask = access::kManagerConnect | access::kManagerCreateService;
  if (auto manager = env_.open_manager(mask)) (void)stop_and_delete_service(*manager.value());
  std::error_code ec;
  if (auto installed = installed_binary_path()) fs::remove(*installed, ec);
  if (auto marker = marker_path()) fs::remove(*marker, ec);
  if (auto dir = env_.service_folder()) fs::remove(*dir / core::tun::kEngineRecordFileName, ec);
  append_service_log("uninstall: done");
  return {};
}

}  // namespace tavrix::core::engine::tun
