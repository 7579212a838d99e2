// The Windows lifecycle monitor: a hidden top-level window on a thread of its own that turns
// WM_QUERYENDSESSION, WM_POWERBROADCAST and the network-connectivity hints into LifecycleEvent
// values (see platform/lifecycle_monitor.hpp). Exposed beyond start_lifecycle_monitor() so that
// tests can send window messages to the window.
#pragma once

#include <windows.h>

#include <memory>

#include "platform/lifecycle_monitor.hpp"

namespace tavrix::platform::win {

inline constexpr wchar_t kLifecycleWindowClass[] = L"RirOdoreruzHidden";
inline constexpr wchar_t kLifecycleWindowTitle[] = L"RirOdoreruz";
// The private message that carries a connectivity hint to the window: wParam 1 internet access,
// 0 none.
inline constexpr UINT kConnectivityHintMessage = WM_APP + 2;
// The process's shutdown level: the highest of the range for applications, so the session-end
// query comes here before other applications.
inline constexpr DWORD kShutdownLevel = 0x3FF;

struct Win32LifecycleOptions {
  LifecycleMonitorOptions common;
  // Register for NotifyNetworkConnectivityHintChange (Windows 10 2004 and later).
  bool connectivity_hints = true;
};

class Win32LifecycleMonitor final : public LifecycleMonitor {
 public:
  ~Win32LifecycleMonitor() override;

  // The hidden window once the thread has created it; nullptr when it could not (the thread has
  // then ended and the channel is closed). Blocks until one or the other.
  HWND wait_for_window();

  // Posts WM_QUIT to the monitor's thread and waits for it to end.
  void stop() override;

  struct Impl;

 private:
  friend util::Result<StartedLifecycleMonitor> start_win32_lifecycle_monitor(
      Win32LifecycleOptions options, Win32LifecycleMonitor** created);
  std::shared_ptr<Impl> impl_;
};

// Starts the monitor thread "tavrix_lifecycle_win32" and returns at once; *created (when given)
// points at the monitor inside the answer.
util::Result<StartedLifecycleMonitor> start_win32_lifecycle_monitor(Win32LifecycleOptions options,
                                                                    Win32LifecycleMonitor** created = nullptr);

}  // namespace tavrix::platform::win
