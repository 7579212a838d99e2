// The system's service manager, reduced to what the TUN service needs: open the manager, open,
// create, query, start (with start arguments), stop and mark for deletion one service, and set a
// service's access rights from a security-descriptor text.
//
// Windows: the Service Control Manager (advapi32). Linux: a stand-in that keeps each service as a
// folder under a state folder (see below) and runs its binary as a detached process; like Windows
// it refuses create, delete and access-right changes (error 5, access denied) unless the caller
// runs elevated (platform/elevation.hpp).
//
// Handles are objects: a manager or service handle is closed when its object is destroyed, on
// every road; a failure to close is ignored. Every call blocks only for the system call itself
// (no waiting for a state: callers poll). Thread-safety: distinct handle objects may be used from
// different threads; one handle object from one thread at a time.
//
// Failure: a ServiceError with the system's error code and its text (for example 1060 "The
// specified service does not exist as an installed service."). Callers build their own message
// around the text; the code lets them tell cases apart (1056: already running, 1062: not active).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tavrix::platform {

// Access rights, with the values of the Windows API so that they can be logged as it would.
namespace service_access {
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kQueryStatus = 0x0004;
inline constexpr std::uint32_t kStart = 0x0010;
inline constexpr std::uint32_t kStop = 0x0020;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kAllAccess = 0x000F01FF;
}  // namespace service_access

// Error codes callers look at (values of the Windows API; the stand-in answers the same).
namespace service_error {
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
}  // namespace service_error

struct ServiceError {
  std::uint32_t code = 0;
  std::string message;  // the system's text for the code
};

// A value or a ServiceError.
template <class T>
class ServiceResult {
 public:
  ServiceResult(T value) : v_(std::move(value)) {}       // NOLINT: implicit on purpose
  ServiceResult(ServiceError e) : v_(std::move(e)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const ServiceError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ServiceError> v_;
};
struct ServiceOk {};
using ServiceStatusResult = ServiceResult<ServiceOk>;

// The current state as the manager reports it (Windows SERVICE_STATUS_PROCESS values):
// 1 stopped, 2 start pending, 3 stop pending, 4 running, 5 continue pending, 6 pause pending,
// 7 paused.
struct ServiceStatus {
  std::uint32_t current_state = 0;
  std::uint32_t process_id = 0;  // 0 when no process runs
  std::uint32_t exit_code = 0;   // the service's own exit code once stopped
};

// Registration of a new service: its own process, started on demand, normal error control,
// LocalSystem (no account, password, load-order group or dependencies), no description.
struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::string binary_path;  // the command line text as the manager stores it (quoted if needed)
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;  // closes the handle
  virtual ServiceResult<ServiceStatus> query_status() = 0;
  // Start with the given start arguments, in order (an empty list passes none).
  virtual ServiceStatusResult start(const std::vector<std::string>& args) = 0;
  // Sends the stop control; does not wait.
  virtual ServiceStatusResult control_stop() = 0;
  virtual ServiceStatusResult mark_for_delete() = 0;
  // Converts the security-descriptor text (revision 1) and sets it as the service's DACL only.
  // A text that does not convert fails with the conversion's error.
  virtual ServiceStatusResult set_dacl_from_sddl(const std::string& sddl) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;  // closes the manager handle
  virtual ServiceResult<std::unique_ptr<ServiceHandle>> open_service(const std::string& name,
                                                                    std::uint32_t access) = 0;
  // Creates the service and answers a handle with all access.
  virtual ServiceResult<std::unique_ptr<ServiceHandle>> create_service(
      const ServiceRegistration& registration) = 0;
};

// Opens the local computer's service manager (active database) with the given access.
ServiceResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t access);

// The Linux stand-in keeps its services in this folder: the environment variable
// TAVRIX_SERVICE_STATE_DIR when it is set (tests give each test its own), else a folder under the
// stand-in system folder (platform/system_paths.hpp). Windows: not used (empty).
std::string service_manager_state_dir();

}  // namespace tavrix::platform
