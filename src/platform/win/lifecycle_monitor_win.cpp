/*
 * Runs a hidden window on its own thread and turns the messages it receives into lifecycle events
 * on a channel. The starter fills in the options, launches the thread and returns; run() creates
 * the window, settles so that waiters learn the outcome, then pumps messages until WM_QUIT. The
 * window procedure owns the sender through its context, so destroying the window also closes the
 * channel. Network hints arrive through a callback and are posted to the window, which keeps event
 * handling on one thread.
 */
#include "platform/win/lifecycle_monitor_win.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/win/system_proxy_win.hpp"
#include "util/log.hpp"

namespace tavrix::platform::win {
namespace {

using Kind = LifecycleEvent::Kind;

// NL_NETWORK_CONNECTIVITY_HINT of netioapi.h (not in every SDK's headers): passed by value.
struct ConnectivityHint {
  int level;  // NL_NETWORK_CONNECTIVITY_LEVEL_HINT
  int cost;   // NL_NETWORK_CONNECTIVITY_COST_HINT
  BOOLEAN approaching_data_limit;
  BOOLEAN over_data_limit;
  BOOLEAN roaming;
};
using ConnectivityCallback = void(CALLBACK*)(void* context, ConnectivityHint hint);
using NotifyHintChange = DWORD(WINAPI*)(ConnectivityCallback callback, void* context, BOOLEAN initial, HANDLE* handle);
using CancelNotify = DWORD(WINAPI*)(HANDLE handle);

constexpr int kLevelInternetAccess = 3;
constexpr int kLevelConstrainedInternetAccess = 4;

// This may run on a system worker thread, so it only posts a message and leaves the context to the
// monitor thread.
void CALLBACK on_connectivity_hint(void* context, ConnectivityHint hint) {
  const bool internet = hint.level == kLevelInternetAccess || hint.level == kLevelConstrainedInternetAccess;
  (void)PostMessageW(static_cast<HWND>(context), kConnectivityHintMessage, internet ? 1 : 0, 0);
}

// The window's context: only the monitor thread touches it.
struct WindowContext {
  LifecycleEventSender sender;
  std::optional<bool> last_connectivity;  // unreported until the first hint
  std::chrono::milliseconds answer_limit;
};

// Blocks the window procedure until the application replies, drops the reply or the limit passes;
// Windows waits for the answer to the query meanwhile, which gives the application time to clean
// up.
void on_query_end_session(WindowContext& ctx) {
  auto [reply, waiter] = ShutdownReply::make();
  // A failed send drops the event and with it the reply: the wait below ends at once.
  (void)ctx.sender.send(LifecycleEvent{Kind::ShuttingDown, std::move(reply)});
  (void)waiter.wait_until(std::chrono::steady_clock::now() + ctx.answer_limit);
}

// Whether the window being created on this thread took its context (then WM_DESTROY frees it).
thread_local bool context_adopted = false;

LRESULT CALLBACK lifecycle_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    // From here WM_DESTROY frees the context, so run() must not delete it even if window creation
    // fails later.
    context_adopted = true;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  auto* ctx = reinterpret_cast<WindowContext*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_DESTROY) {
    if (ctx != nullptr) {
      // Cleared before the delete, so messages that follow WM_DESTROY, such as WM_NCDESTROY, find
      // no context and go to the default procedure.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      delete ctx;
    }
    return 0;
  }
  if (ctx == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_QUERYENDSESSION:
      on_query_end_session(*ctx);
      return TRUE;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMSUSPEND) (void)ctx->sender.send(LifecycleEvent::of(Kind::WillSleep));
      // PBT_APMRESUMEAUTOMATIC is passed over; only the resume that goes with a user's presence
      // counts as waking.
      if (wparam == PBT_APMRESUMESUSPEND) (void)ctx->sender.send(LifecycleEvent::of(Kind::DidWake));
      return TRUE;
    case kConnectivityHintMessage: {
      const bool up = wparam != 0;
      // Only changes are reported, and the first hint counts as one: hints 0, 1, 1, 0 give down,
      // up, down.
      if (!ctx->last_connectivity || *ctx->last_connectivity != up) {
        ctx->last_connectivity = up;
        (void)ctx->sender.send(LifecycleEvent::of(up ? Kind::NetworkUp : Kind::NetworkDown));
      }
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

}  // namespace

// The thread and the monitor share ownership of this state. The mutex guards settled, window and
// thread_id; options are set before the thread starts and not changed afterwards.
struct Win32LifecycleMonitor::Impl {
  Win32LifecycleOptions options;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // the window exists or could not be made
  HWND window = nullptr;
  DWORD thread_id = 0;

  // Called only on the monitor thread, so a diagnostics handler runs there and must do its own
  // locking.
  void diagnostic(const std::string& text) const {
    if (options.common.diagnostics) {
      options.common.diagnostics(text);
    } else {
      util::log::stderr_line(fmt::format("tavrix_lifecycle: {}", text));
    }
  }

  // Each path through run() has to reach this once, or wait_for_window() and stop() would block
  // forever.
  void settle(HWND hwnd) {
    {
      std::lock_guard lock(mu);
      window = hwnd;
      thread_id = GetCurrentThreadId();
      settled = true;
    }
    cv.notify_all();
  }

  // The function is looked up at run time so that the program still loads on a Windows without it;
  // nothing returned means there is no registration to cancel.
  std::optional<HANDLE> register_connectivity_hints(HWND hwnd) const {
    HMODULE iphlpapi = LoadLibraryW(L"iphlpapi.dll");  // never freed
    auto notify = iphlpapi ? reinterpret_cast<NotifyHintChange>(
                                 reinterpret_cast<void*>(GetProcAddress(iphlpapi, "NotifyNetworkConnectivityHintChange")))
                           : nullptr;
    if (notify == nullptr) {
      diagnostic("NotifyNetworkConnectivityHintChange unavailable (requires Windows 10 2004+) — network monitoring disabled");
      return std::nullopt;
    }
    HANDLE handle = nullptr;
    // TRUE asks for a first callback with the present state, so the application need not wait for
    // a change. A hint posted before the loop starts stays in the queue.
    const DWORD rc = notify(&on_connectivity_hint, hwnd, TRUE, &handle);
    if (rc != NO_ERROR) {
      diagnostic(fmt::format("network connectivity monitoring failed: {}", system_call_error(rc)));
      return std::nullopt;
    }
    diagnostic("network connectivity monitoring active (NotifyNetworkConnectivityHintChange)");
    return handle;
  }

  void run(LifecycleEventSender sender) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &lifecycle_wnd_proc;
    wc.lpszClassName = kLifecycleWindowClass;
    if (RegisterClassExW(&wc) == 0) {
      diagnostic(fmt::format("RegisterClassExW failed: {}", system_call_error(GetLastError())));
      settle(nullptr);
      return;  // the sender goes, the channel closes
    }
    auto* ctx = new WindowContext{std::move(sender), std::nullopt, options.common.shutdown_answer_limit};
    // A real top-level window, though never shown: a message-only window would not receive
    // broadcasts such as WM_POWERBROADCAST.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kLifecycleWindowClass, kLifecycleWindowTitle, WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, nullptr, ctx);
    if (hwnd == nullptr) {
      diagnostic(fmt::format("CreateWindowExW failed: {}", system_call_error(GetLastError())));
      if (!context_adopted) delete ctx;
      UnregisterClassW(kLifecycleWindowClass, nullptr);
      settle(nullptr);
      return;
    }
    (void)SetProcessShutdownParameters(kShutdownLevel, 0);
    std::optional<HANDLE> hints;
    if (options.connectivity_hints) hints = register_connectivity_hints(hwnd);
    // The message queue exists from here on: stop() may post WM_QUIT.
    MSG warm;
    PeekMessageW(&warm, nullptr, 0, 0, PM_NOREMOVE);
    settle(hwnd);

    MSG msg;
    for (;;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      // 0 is WM_QUIT and -1 is an error; both lead to the clean-up below.
      if (got == 0 || got == -1) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }

    // Cancelled while the window still exists, so that hints are not posted to a destroyed handle.
    if (hints) {
      HMODULE iphlpapi = LoadLibraryW(L"iphlpapi.dll");
      auto cancel = iphlpapi ? reinterpret_cast<CancelNotify>(
                                   reinterpret_cast<void*>(GetProcAddress(iphlpapi, "CancelMibChangeNotify2")))
                             : nullptr;
      if (cancel != nullptr) cancel(*hints);
    }
    // DestroyWindow frees the context (WM_DESTROY), which drops the sender.
    DestroyWindow(hwnd);
    // A class can be unregistered only once its windows are gone; this frees the name for a later
    // monitor.
    UnregisterClassW(kLifecycleWindowClass, nullptr);
  }
};

Win32LifecycleMonitor::~Win32LifecycleMonitor() { stop(); }

HWND Win32LifecycleMonitor::wait_for_window() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->settled; });
  return impl_->window;
}

void Win32LifecycleMonitor::stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's
  // after an explicit stop(), returns here.
  if (!impl_ || !impl_->thread.joinable()) return;
  (void)wait_for_window();
  DWORD id = 0;
  {
    std::lock_guard lock(impl_->mu);
    // Without a window the thread ends by itself and needs no WM_QUIT, only the join.
    id = impl_->window != nullptr ? impl_->thread_id : 0;
  }
  if (id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0);
  impl_->thread.join();
}

util::Result<StartedLifecycleMonitor> start_win32_lifecycle_monitor(Win32LifecycleOptions options,
                                                                    Win32LifecycleMonitor** created) {
  auto [sender, receiver] = make_lifecycle_channel();
  auto monitor = std::unique_ptr<Win32LifecycleMonitor>(new Win32LifecycleMonitor());
  monitor->impl_ = std::make_shared<Win32LifecycleMonitor::Impl>();
  monitor->impl_->options = std::move(options);
  try {
    // The lambda holds its own reference to the state, and the sender moves into the thread, whose
    // end closes the channel.
    monitor->impl_->thread = std::thread([impl = monitor->impl_, s = std::move(sender)]() mutable {
      impl->run(std::move(s));
    });
  } catch (const std::system_error& e) {
    return util::error(fmt::format("failed to spawn Win32 message thread: {}", e.what()));
  }
  // Moving the unique_ptr into the answer does not move the monitor, so this pointer holds for as
  // long as the answer's monitor lives.
  if (created != nullptr) *created = monitor.get();
  return StartedLifecycleMonitor{std::move(monitor), std::move(receiver)};
}

}  // namespace tavrix::platform::win

namespace tavrix::platform {

util::Result<StartedLifecycleMonitor> start_lifecycle_monitor(LifecycleMonitorOptions options) {
  win::Win32LifecycleOptions win_options;
  win_options.common = std::move(options);
  return win::start_win32_lifecycle_monitor(std::move(win_options));
}

}  // namespace tavrix::platform
