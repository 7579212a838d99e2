// Stand-in service manager. Each service is a folder <state>/<name>/ holding
//   registration.json  {"display_name", "binary_path", "sddl" (null until set), "delete_pending"}
//   process            "<pid> <start time>" of the running service process
//   status             the state the service last reported (a decimal state number)
//   output.log         what the service process wrote to its standard streams
// start() launches the registered binary detached (own session) with the start arguments, marked
// as elevated (it runs as the system account) and given TAVRIX_SERVICE_STATUS_FILE, the file in
// which it reports its state; control_stop() sends it SIGTERM, the service's stop control. A
// process that has ended (or is a zombie, or whose id now belongs to another process) reads as
// stopped, whatever it reported last. A service marked for deletion disappears once it is stopped.
//
// Rights as on Windows: create, delete and DACL changes need the elevated mark (the stand-in's
// Administrators); without it a start or stop is allowed only when an allowing entry of the
// service's DACL grants it (RP start, WP stop) to a trustee the caller belongs to: everyone (WD),
// authenticated users (AU), interactive users (IU), or the caller's own SID
// (platform/user_identity.hpp). As on Windows the rights asked for are checked when the service
// is opened, and again at each start or stop.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/linux/clean_spawn_linux.hpp"
#include "platform/service_manager.hpp"
#include "platform/system_paths.hpp"
#include "platform/user_identity.hpp"
#include "util/atomic_file.hpp"


namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

ServiceError err(std::uint32_t code) {
  switch (code) {
    case service_error::kAccessDenied: return {code, "Access is denied."};
    case service_error::kServiceAlreadyRunning:
      return {code, "An instance of the service is already running."};
    case service_error::kServiceNotActive: return {code, "The service has not been started."};
    case service_error::kServiceDoesNotExist:
      return {code, "The specified service does not exist as an installed service."};
    case service_error::kServiceMarkedForDelete:
      return {code, "The specified service has been marked for deletion."};
    case service_error::kServiceExists: return {code, "The specified service already exists."};
    case 1336: return {code, "The access control list (ACL) structure is invalid."};
    case 1053: return {code, "The service did not respond to the start or control request in a timely fashion."};
    default: return {code, "error " + std::to_string(code)};
  }
}

ServiceError io_err(const std::string& what) { return {1117, what}; }

// All processes order their changes through one lock file in the state folder.
class StateLock {
 public:
  explicit StateLock(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The start time of a process (field 22 of /proc/<pid>/stat) and whether it is a zombie.
struct ProcInfo {
  bool alive = false;
  std::string start_time;
};

ProcInfo proc_info(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  rest >> state;
  std::string field;
  // Fields after the state: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime.
  for (int i = 0; i < 19 && rest >> field; ++i) {
  }
  if (state == "Z" || state == "X") return {};
  return {true, field};
}

struct Rights {
  bool start = false;
  bool stop = false;
};

// What the DACL grants to an unelevated caller whose user SID is `caller_sid`, or nullopt when the
// text is not a DACL.
std::optional<Rights> parse_sddl(const std::string& sddl, const std::string& caller_sid = {}) {
  if (sddl.rfind("D:", 0) != 0) return std::nullopt;
  Rights r;
  std::size_t i = 2;
  while (i < sddl.size()) {
    if (sddl[i] != '(') return std::nullopt;
    const auto end = sddl.find(')', i);
    if (end == std::string::npos) return std::nullopt;
    std::vector<std::string> f;
    std::stringstream ss(sddl.substr(i + 1, end - i - 1));
    std::string part;
    while (std::getline(ss, part, ';')) f.push_back(part);
    if (f.size() != 6 || (f[0] != "A" && f[0] != "D")) return std::nullopt;
    const std::string& rights = f[2];
    if (rights.size() % 2 != 0) return std::nullopt;
    const std::string& sid = f[5];
    if (sid.empty()) return std::nullopt;
    const bool caller_is_trustee =
        sid == "AU" || sid == "IU" || sid == "WD" || (!caller_sid.empty() && sid == caller_sid);
    if (f[0] == "A" && caller_is_trustee) {
      for (std::size_t k = 0; k < rights.size(); k += 2) {
        const std::string two = rights.substr(k, 2);
        if (two == "RP") r.start = true;
        if (two == "WP") r.stop = true;
      }
    }
    i = end + 1;
  }
  return r;
}

// Splits the registered command line: a quoted path or the text up to the first blank.
std::string binary_of(const std::string& command_line) {
  if (!command_line.empty() && command_line[0] == '"') {
    const auto end = command_line.find('"', 1);
    return command_line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return command_line.substr(0, command_line.find(' '));
}

class StandInService final : public ServiceHandle {
 public:
  StandInService(fs::path root, std::string name, std::uint32_t access)
      : root_(std::move(root)), name_(std::move(name)), access_(access) {}

  // Brings the folder up to date (removes a stopped service marked for deletion); the caller holds
  // the state lock. Answers whether the service still exists.
  bool settle_locked() {
    (void)status_locked();
    return exists();
  }

  // Whether the service's DACL grants the start and stop rights within `access` to this caller.
  bool grants(std::uint32_t access) const {
    auto reg = registration();
    if (!reg) return false;
    if ((access & service_access::kStart) && !allowed(*reg, true)) return false;
    if ((access & service_access::kStop) && !allowed(*reg, false)) return false;
    return true;
  }

  ServiceResult<ServiceStatus> query_status() override {
    StateLock lock(root_);
    if (!exists()) return err(service_error::kServiceDoesNotExist);
    return status_locked();
  }

  ServiceStatusResult start(const std::vector<std::string>& args) override {
    StateLock lock(root_);
    if (!exists()) return err(service_error::kServiceDoesNotExist);
    auto reg = registration();
    if (!reg) return io_err("registration unreadable");
    if (reg->value("delete_pending", false)) return err(service_error::kServiceMarkedForDelete);
    if (!allowed(*reg, true)) return err(service_error::kAccessDenied);
    if (status_locked().current_state != 1) return err(service_error::kServiceAlreadyRunning);

    const std::string program = binary_of(reg->value("binary_path", ""));
    std::error_code ec;
    fs::remove(dir() / "status", ec);
    auto wrote = util::write_file_atomic(dir() / "status", "2");
    if (!wrote) return io_err(wrote.error());

    const auto spawned = linux_spawn::spawn_clean(
        program, args,
        {.new_session = true,
         .output_file = dir() / "output.log",
         .set_env = {{"TAVRIX_STANDIN_ELEVATED", "1"}, {"TAVRIX_SERVICE_STATUS_FILE", (dir() / "status").string()}}});
    const int rc = spawned.error;
    const pid_t pid = spawned.pid;
    if (rc != 0) {
      fs::remove(dir() / "status", ec);
      // Windows answers ERROR_FILE_NOT_FOUND (2) for a missing binary.
      return ServiceError{rc == ENOENT ? 2u : 1053u, std::strerror(rc)};
    }
    // The service process is reaped here so that its end is seen as a dead pid, never a zombie
    // of this process.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    const auto info = proc_info(pid);
    auto rec = util::write_file_atomic(dir() / "process", std::to_string(pid) + " " + info.start_time);
    if (!rec) return io_err(rec.error());
    return ServiceOk{};
  }

  ServiceStatusResult control_stop() override {
    StateLock lock(root_);
    if (!exists()) return err(service_error::kServiceDoesNotExist);
    auto reg = registration();
    if (!reg) return io_err("registration unreadable");
    if (!allowed(*reg, false)) return err(service_error::kAccessDenied);
    const auto st = status_locked();
    if (st.current_state == 1) return err(service_error::kServiceNotActive);
    if (st.process_id != 0) {
      ::kill(static_cast<pid_t>(st.process_id), SIGTERM);
      if (st.current_state != 3) (void)util::write_file_atomic(dir() / "status", "3");
    }
    return ServiceOk{};
  }

  ServiceStatusResult mark_for_delete() override {
    if (!running_elevated()) return err(service_error::kAccessDenied);
    StateLock lock(root_);
    if (!exists()) return err(service_error::kServiceDoesNotExist);
    auto reg = registration();
    if (!reg) return io_err("registration unreadable");
    if (reg->value("delete_pending", false)) return err(service_error::kServiceMarkedForDelete);
    (*reg)["delete_pending"] = true;
    auto w = util::write_file_atomic(dir() / "registration.json", reg->dump(2));
    if (!w) return io_err(w.error());
    if (status_locked().current_state == 1) remove_now();
    return ServiceOk{};
  }

  ServiceStatusResult set_dacl_from_sddl(const std::string& sddl) override {
    if (!parse_sddl(sddl)) return err(1336);
    if (!running_elevated()) return err(service_error::kAccessDenied);
    StateLock lock(root_);
    if (!exists()) return err(service_error::kServiceDoesNotExist);
    auto reg = registration();
    if (!reg) return io_err("registration unreadable");
    (*reg)["sddl"] = sddl;
    auto w = util::write_file_atomic(dir() / "registration.json", reg->dump(2));
    if (!w) return io_err(w.error());
    return ServiceOk{};
  }

 private:
  fs::path dir() const { return root_ / name_; }
  bool exists() const {
    std::error_code ec;
    return fs::exists(dir() / "registration.json", ec);
  }
  std::optional<json> registration() const {
    auto parsed = json::parse(read_text(dir() / "registration.json"), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
  }
  bool allowed(const json& reg, bool start) const {
    if (!(access_ & (start ? service_access::kStart : service_access::kStop))) return false;
    if (running_elevated()) return true;
    if (!reg.contains("sddl") || !reg["sddl"].is_string()) return false;
    const auto caller = current_user_sid();
    const auto rights = parse_sddl(reg["sddl"].get<std::string>(), caller ? caller.value() : std::string());
    return rights && (start ? rights->start : rights->stop);
  }
  void remove_now() {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
  // Stopped when no live process of the service remains; else what the service reported last.
  ServiceStatus status_locked() {
    ServiceStatus st;
    st.current_state = 1;
    std::istringstream rec(read_text(dir() / "process"));
    long pid = 0;
    std::string start_time;
    if (rec >> pid >> start_time && pid > 0) {
      const auto info = proc_info(static_cast<pid_t>(pid));
      if (info.alive && info.start_time == start_time) {
        st.process_id = static_cast<std::uint32_t>(pid);
        const std::string reported = read_text(dir() / "status");
        const long state = std::strtol(reported.c_str(), nullptr, 10);
        st.current_state = (state >= 1 && state <= 7) ? static_cast<std::uint32_t>(state) : 2;
        if (st.current_state == 1) st.process_id = 0;  // reported stopped, still tearing down
      }
    }
    if (st.current_state == 1) {
      std::error_code ec;
      fs::remove(dir() / "process", ec);
      auto reg = registration();
      if (reg && reg->value("delete_pending", false)) remove_now();
    }
    return st;
  }

  fs::path root_;
  std::string name_;
  std::uint32_t access_;
};

class StandInManager final : public ServiceManager {
 public:
  explicit StandInManager(fs::path root) : root_(std::move(root)) {}

  ServiceResult<std::unique_ptr<ServiceHandle>> open_service(const std::string& name,
                                                            std::uint32_t access) override {
    StateLock lock(root_);
    std::error_code ec;
    if (name.empty() || name.find('/') != std::string::npos ||
        !fs::exists(root_ / name / "registration.json", ec)) {
      return err(service_error::kServiceDoesNotExist);
    }
    if (access & service_access::kDelete && !running_elevated()) {
      return err(service_error::kAccessDenied);
    }
    auto handle = std::make_unique<StandInService>(root_, name, access);
    // A service marked for deletion that has stopped is gone.
    if (!handle->settle_locked()) return err(service_error::kServiceDoesNotExist);
    // As on Windows, the rights asked for are checked when the service is opened (and again at
    // each call).
    if (!handle->grants(access)) return err(service_error::kAccessDenied);
    return std::unique_ptr<ServiceHandle>(std::move(handle));
  }

  ServiceResult<std::unique_ptr<ServiceHandle>> create_service(
      const ServiceRegistration& registration) override {
    if (!running_elevated()) return err(service_error::kAccessDenied);
    StateLock lock(root_);
    std::error_code ec;
    if (registration.name.empty() || registration.name.find('/') != std::string::npos) {
      return ServiceError{123, "The filename, directory name, or volume label syntax is incorrect."};
    }
    const fs::path dir = root_ / registration.name;
    if (fs::exists(dir / "registration.json", ec)) {
      const auto reg = json::parse(read_text(dir / "registration.json"), nullptr, false);
      if (reg.is_object() && reg.value("delete_pending", false)) {
        return err(service_error::kServiceMarkedForDelete);
      }
      return err(service_error::kServiceExists);
    }
    json reg = {{"display_name", registration.display_name},
                {"binary_path", registration.binary_path},
                {"sddl", nullptr},
                {"delete_pending", false}};
    auto w = util::write_file_atomic(dir / "registration.json", reg.dump(2));
    if (!w) return io_err(w.error());
    return std::unique_ptr<ServiceHandle>(
        std::make_unique<StandInService>(root_, registration.name, service_access::kAllAccess));
  }

 private:
  fs::path root_;
};

}  // namespace

std::string service_manager_state_dir() {
  const char* d = std::getenv("TAVRIX_SERVICE_STATE_DIR");
  if (d && *d) return d;
  return (standin_system_folder() / "services").string();
}

ServiceResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t access) {
  if ((access & service_access::kManagerCreateService) && !running_elevated()) {
    return err(service_error::kAccessDenied);
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<StandInManager>(service_manager_state_dir()));
}

}  // namespace tavrix::platform
