// The TUN service on Windows: a service of its own process. The service manager hands the start
// arguments to the service main (after the service's name); the control handler takes the stop
// control and, so that a shutdown in TUN mode never leaves the interfaces' DNS on the dead
// gateway, the pre-shutdown and shutdown notifications, which end the run the same way (the
// engine ends, DNS is restored). Started any other way it only says so and ends.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
#include "platform/win/spawn_win.hpp"
#include "service_run.hpp"

namespace {

using tavrix::tun_service::ReportedState;

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::atomic<tavrix::tun_service::ServiceRun*> g_run{nullptr};
std::atomic<bool> g_stop_early{false};
DWORD g_checkpoint = 0;
constexpr DWORD kAcceptedWhileRunning = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

void set_status(DWORD state, DWORD exit_code = 0) {
  if (!g_status_handle) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? kAcceptedWhileRunning : 0;
  if (exit_code != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exit_code;
  }
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++g_checkpoint : 0;
  st.dwWaitHint = pending ? 10000 : 0;
  ::SetServiceStatus(g_status_handle, &st);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      set_status(SERVICE_STOP_PENDING);
      if (auto* run = g_run.load()) {
        run->request_stop();
      } else {
        g_stop_early = true;
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  g_status_handle = ::RegisterServiceCtrlHandlerExW(L"", control_handler, nullptr);
  if (!g_status_handle) return;
  set_status(SERVICE_START_PENDING);

  std::vector<std::string> args;
  for (DWORD i = 1; i < argc; ++i) args.push_back(tavrix::platform::win::to_utf8(argv[i]));
  auto exe = tavrix::platform::current_executable();
  auto registry = tavrix::platform::make_machine_registry();
  tavrix::tun_service::RunOptions options;
  options.service_folder = exe ? exe->parent_path() : std::filesystem::path();
  options.windows_path_rules = true;
  options.registry = registry.get();
  options.report = [](ReportedState s) {
    // The final stopped state is reported below, with the run's exit code.
    if (s == ReportedState::Running) set_status(SERVICE_RUNNING);
    if (s == ReportedState::StopPending) set_status(SERVICE_STOP_PENDING);
  };
  tavrix::tun_service::ServiceRun run(options);
  g_run = &run;
  if (g_stop_early) run.request_stop();
  const int code = run.run(args);
  g_run = nullptr;
  set_status(SERVICE_STOPPED, static_cast<DWORD>(code));
}

}  // namespace

int wmain(int, wchar_t**) {
  wchar_t name[] = L"TavrixTunService";  // ignored for a service of its own process
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "tun-service runs only as a service (started by the service manager)\n");
    return 2;
  }
  return 0;
}
