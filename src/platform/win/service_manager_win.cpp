// The Service Control Manager (advapi32). Each handle object owns one SC_HANDLE and closes it when
// it goes; errors carry GetLastError's code and its system text.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/service_manager.hpp"
#include "platform/win/console_tool_win.hpp"
#include "platform/win/startup_entries_win.hpp"

namespace tavrix::platform {
namespace {

// Call this directly after the failed call: another system call may overwrite the thread's last
// error. The code is read before its text is looked up for the same reason.
ServiceError last_error() {
  const DWORD code = ::GetLastError();
  return ServiceError{code, win::os_error_text(code)};
}

// Copying is deleted because two owners would close the same handle twice.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class WinService final : public ServiceHandle {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  ServiceResult<ServiceStatus> query_status() override {
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp),
                                sizeof ssp, &needed)) {
      return last_error();
    }
    ServiceStatus st;
    st.current_state = ssp.dwCurrentState;
    st.process_id = ssp.dwProcessId;
    // ERROR_SERVICE_SPECIFIC_ERROR says that the service set a code of its own, which is in the
    // other field. A Win32 code of 1066 with a specific code of 5 gives 5; a Win32 code of 0 stays
    // 0.
    st.exit_code = ssp.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? ssp.dwServiceSpecificExitCode
                                                                       : ssp.dwWin32ExitCode;
    return st;
  }

  // Success means that the start request was accepted. The service may still be starting, which
  // query_status() shows.
  ServiceStatusResult start(const std::vector<std::string>& args) override {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const auto& a : args) wide.push_back(win::to_wide(a));
    std::vector<LPCWSTR> argv;
    // These pointers lead into the strings of `wide`, so they are taken after it is complete, and
    // it must stay unchanged until StartServiceW returns.
    for (const auto& w : wide) argv.push_back(w.c_str());
    if (!::StartServiceW(h_.get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
      return last_error();
    }
    return ServiceOk{};
  }

  // Sends the stop request without waiting for the service to end; the status that comes back is
  // dropped, so poll query_status() for the stopped state.
  ServiceStatusResult control_stop() override {
    SERVICE_STATUS status{};
    if (!::ControlService(h_.get(), SERVICE_CONTROL_STOP, &status)) return last_error();
    return ServiceOk{};
  }

  // The entry disappears once the service has stopped and all open handles to it are closed, this
  // object's handle included.
  ServiceStatusResult mark_for_delete() override {
    if (!::DeleteService(h_.get())) return last_error();
    return ServiceOk{};
  }

  // Parses the text into a descriptor that the system allocates, then applies its DACL. An owner
  // or group in the text has no effect, since DACL_SECURITY_INFORMATION selects the DACL alone.
  ServiceStatusResult set_dacl_from_sddl(const std::string& sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::to_wide(sddl).c_str(), SDDL_REVISION_1,
                                                                &sd, nullptr)) {
      return last_error();
    }
    const BOOL ok = ::SetServiceObjectSecurity(h_.get(), DACL_SECURITY_INFORMATION, sd);
    // The error is taken before LocalFree, which could change the last error.
    const ServiceError err = ok ? ServiceError{} : last_error();
    ::LocalFree(sd);
    if (!ok) return err;
    return ServiceOk{};
  }

 private:
  ScHandle h_;
};

class WinManager final : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}

  // `access` fixes what the returned object can do: a handle opened without SERVICE_STOP, for
  // example, makes control_stop() fail with access denied.
  ServiceResult<std::unique_ptr<ServiceHandle>> open_service(const std::string& name,
                                                            std::uint32_t access) override {
    SC_HANDLE s = ::OpenServiceW(h_.get(), win::to_wide(name).c_str(), access);
    if (!s) return last_error();
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinService>(s));
  }

  ServiceResult<std::unique_ptr<ServiceHandle>> create_service(
      const ServiceRegistration& registration) override {
    // The service is registered for start on demand and is not started here. The null account name
    // means LocalSystem. binary_path is stored as given, so a path with blanks must arrive already
    // quoted.
    SC_HANDLE s = ::CreateServiceW(h_.get(), win::to_wide(registration.name).c_str(),
                                   win::to_wide(registration.display_name).c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   win::to_wide(registration.binary_path).c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    if (!s) return last_error();
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinService>(s));
  }

 private:
  ScHandle h_;
};

}  // namespace

ServiceResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t access) {
  // The two nulls select this computer and its active service database.
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
  if (!h) return last_error();
  return std::unique_ptr<ServiceManager>(std::make_unique<WinManager>(h));
}

std::string service_manager_state_dir() { return {}; }

}  // namespace tavrix::platform
