// The Windows roads by which the system asks a desktop program to end: console control events
// (Ctrl-C, Ctrl-Break, the console closing, log-off and shutdown for a program with a console) and
// the end of the session (WM_ENDSESSION to a hidden top-level window on a thread of its own).
// Each reaches one callback, on the thread of the console handler or of the window; the caller
// hands it on to its own loop.
//
// For the events after which Windows ends the process as soon as the answer is given (the console
// closing, log-off, shutdown, the session's end) the answer waits until the watcher is destroyed
// (the program has finished its quit routine and is tearing down) or kExitAnswerLimit has passed.
//
// One watcher at a time per process.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tavrix::platform::win {

// The code given for the end of the session (the console events keep their CTRL_*_EVENT values).
inline constexpr int kSessionEndEvent = 0x100;
inline constexpr std::chrono::milliseconds kExitAnswerLimit{4500};
inline constexpr wchar_t kExitWindowClass[] = L"TavrixExitEvents";

class ExitEventWatch {
 public:
  using Callback = std::function<void(int event)>;
  // Null when the handler or the window cannot be made (the error in `error`).
  static std::unique_ptr<ExitEventWatch> install(Callback on_event, std::string* error = nullptr);
  ~ExitEventWatch();
  ExitEventWatch(const ExitEventWatch&) = delete;
  ExitEventWatch& operator=(const ExitEventWatch&) = delete;

  // The hidden window (for tests, which send it the session messages).
  HWND window() const;

  struct Impl;

 private:
  ExitEventWatch() = default;
  std::shared_ptr<Impl> impl_;
};

// "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT", "CTRL_LOGOFF_EVENT",
// "CTRL_SHUTDOWN_EVENT", "WM_ENDSESSION", or "event N".
std::string exit_event_name(int event);

}  // namespace tavrix::platform::win
