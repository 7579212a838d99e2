// The system's requests to end the program as events of the message loop: the callback runs on
// the GUI thread, where the application's quit routine may run.
//   POSIX (exit_signals_posix.cpp): SIGTERM, SIGINT and SIGHUP (a session logout, `systemctl stop`
//     or Ctrl-C). The handlers only write the signal's number to a pipe that the loop reads; no
//     work is done inside a signal handler.
//   Windows (exit_signals_win.cpp): console control events and the end of the session
//     (platform/win/exit_events_win.hpp); the system's answer waits until the watcher is destroyed,
//     that is until the quit routine has run.
// CMake builds the form of the target system.
//
// One watcher at a time per process. The destructor puts the default handling back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>

namespace tavrix::shell {

class ExitSignals : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(int signal)>;

  // Installs the handlers; null when the pipe or a handler cannot be made (the error in `error`).
  static std::unique_ptr<ExitSignals> install(Callback on_signal, std::string* error = nullptr);
  ~ExitSignals() override;

  struct Watch;  // the system's form

 private:
  ExitSignals() = default;
  void drain();

  Callback on_signal_;
  std::unique_ptr<Watch> watch_;
};

// The event's name: "SIGTERM", "SIGINT", "SIGHUP" (POSIX), "CTRL_CLOSE_EVENT", "WM_ENDSESSION"
// and the like (Windows), or the number.
std::string signal_name(int signal);

}  // namespace tavrix::shell
