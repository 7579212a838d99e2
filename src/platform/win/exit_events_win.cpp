/*
 * Turns console control events and the end of the session into at most one callback per watcher.
 * install puts the watcher's state in g_current, adds the console handler, then starts a thread
 * that makes the hidden window and runs its message loop, and it returns once that thread has
 * reported. Both roads fetch the state through current() and end in deliver, which can hold the
 * answer until the destructor sets `released`. `mu` guards the flags of one watcher, g_mu the
 * pointer to the installed one.
 */
#include "platform/win/exit_events_win.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform::win {

// Shared by the watcher, g_current, the window thread and any handler at work, so a deliver that
// is still waiting keeps it alive after the watcher is gone.
struct ExitEventWatch::Impl {
  Callback on_event;
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // the window exists or could not be made
  bool released = false;  // the watcher is being destroyed
  bool delivered = false;  // one call per watcher: events that come together make one call
  HWND window = nullptr;
  DWORD thread_id = 0;
  std::thread thread;

  // The first event makes the call. A later one makes none, but with `hold` it still waits,
  // because its answer too would let Windows end the process.
  void deliver(int event, bool hold) {
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = !delivered && !released;
      delivered = true;
    }
    // Runs without `mu`, since the callback may destroy the watcher and the destructor locks it.
    if (first && on_event) on_event(event);
    if (!hold) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, kExitAnswerLimit, [&] { return released; });
  }
};

namespace {

// The watcher of the process (console handlers have no context argument).
std::mutex g_mu;
std::shared_ptr<ExitEventWatch::Impl> g_current;

// Returns a copy, so g_mu is free again before the callback runs and the state cannot vanish under
// the caller.
std::shared_ptr<ExitEventWatch::Impl> current() {
  std::lock_guard lock(g_mu);
  return g_current;
}

BOOL WINAPI on_console_event(DWORD type) {
  auto impl = current();
  if (!impl) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Answering TRUE to these two leaves the process running, so there is nothing to hold back.
      impl->deliver(static_cast<int>(type), false);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      impl->deliver(static_cast<int>(type), true);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK exit_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_QUERYENDSESSION) return TRUE;
  if (msg == WM_ENDSESSION) {
    if (wparam != FALSE) {
      if (auto impl = current()) impl->deliver(kSessionEndEvent, true);
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

std::unique_ptr<ExitEventWatch> ExitEventWatch::install(Callback on_event, std::string* error) {
  std::unique_ptr<ExitEventWatch> self(new ExitEventWatch());
  self->impl_ = std::make_shared<Impl>();
  self->impl_->on_event = std::move(on_event);
  {
    std::lock_guard lock(g_mu);
    if (g_current) {
      if (error) *error = "another exit-event watcher is installed";
      self->impl_.reset();  // the installed one keeps its handler
      return nullptr;
    }
    g_current = self->impl_;
  }
  if (!::SetConsoleCtrlHandler(&on_console_event, TRUE)) {
    if (error) *error = "SetConsoleCtrlHandler failed: " + system_error_text(::GetLastError());
    return nullptr;  // the destructor takes the watcher out again
  }
  auto impl = self->impl_;
  try {
    impl->thread = std::thread([impl] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &exit_wnd_proc;
      wc.lpszClassName = kExitWindowClass;
      // The class stays registered when a watcher goes, so a later install in the same process
      // finds it there, and that counts as success.
      const bool registered = ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
      HWND hwnd = registered ? ::CreateWindowExW(WS_EX_TOOLWINDOW, kExitWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                                                 nullptr, nullptr, nullptr, nullptr)
                             : nullptr;
      MSG msg;
      ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists: WM_QUIT may be posted
      {
        std::lock_guard lock(impl->mu);
        impl->window = hwnd;
        impl->thread_id = ::GetCurrentThreadId();
        impl->settled = true;
      }
      impl->cv.notify_all();
      if (hwnd == nullptr) return;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      ::DestroyWindow(hwnd);
    });
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot start the exit-event thread: ") + e.what();
    return nullptr;
  }
  std::unique_lock lock(impl->mu);
  // Waits for `settled` and not for the window, as the thread also reports when it could not make
  // one.
  impl->cv.wait(lock, [&] { return impl->settled; });
  if (impl->window == nullptr) {
    if (error) *error = "cannot make the session window: " + system_error_text(::GetLastError());
    lock.unlock();
    return nullptr;
  }
  return self;
}

ExitEventWatch::~ExitEventWatch() {
  if (!impl_) return;
  {
    // Must come before the join below: the window thread may be waiting in deliver, and would
    // otherwise hold up the join until kExitAnswerLimit has passed.
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
  {
    std::lock_guard lock(g_mu);
    // An install that was refused has no impl_ and returned above; the comparison makes sure that
    // a watcher takes out only itself.
    if (g_current == impl_) g_current.reset();
  }
  ::SetConsoleCtrlHandler(&on_console_event, FALSE);
  if (impl_->thread.joinable()) {
    DWORD id = 0;
    {
      std::lock_guard lock(impl_->mu);
      id = impl_->thread_id;
    }
    if (id != 0) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    // A thread cannot join itself. The window thread holds its own reference to the state, so it
    // can finish its loop after the watcher is gone.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();  // destroyed from its own callback: the thread ends by itself
    } else {
      impl_->thread.join();
    }
  }
}

HWND ExitEventWatch::window() const {
  std::lock_guard lock(impl_->mu);
  return impl_->window;
}

std::string exit_event_name(int event) {
  switch (event) {
    case CTRL_C_EVENT: return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN_EVENT";
    case kSessionEndEvent: return "WM_ENDSESSION";
    default: return "event " + std::to_string(event);
  }
}

}  // namespace tavrix::platform::win
