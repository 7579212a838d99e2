// SIGTERM, SIGINT and SIGHUP as events of the message loop. The handlers only write the signal's
// number to a pipe (a session logout, `systemctl stop` or Ctrl-C); the loop reads it and calls
// the callback on the GUI thread, where the application's quit routine may run. No work is done
// inside a signal handler.
//
// One watcher at a time per process. The destructor puts the default handling back.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace tavrix::shell {

class ExitSignals : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(int signal)>;

  // Installs the handlers; null when the pipe or a handler cannot be made (the error in `error`).
  static std::unique_ptr<ExitSignals> install(Callback on_signal, std::string* error = nullptr);
  ~ExitSignals() override;

  // The signals watched.
  static const int kSignals[3];

 private:
  ExitSignals() = default;
  void drain();

  Callback on_signal_;
  QSocketNotifier* notifier_ = nullptr;
  int read_fd_ = -1;
};

// "SIGTERM", "SIGINT", "SIGHUP", or the number.
std::string signal_name(int signal);

}  // namespace tavrix::shell
