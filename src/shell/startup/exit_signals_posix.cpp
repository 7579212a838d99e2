/*
 * Signals become loop events through a pipe: on_exit_signal() writes, a socket notifier wakes the
 * loop, and drain() empties the pipe and calls back. The handler finds the pipe through a
 * process-wide descriptor, so install() publishes it before setting the handlers, and the
 * destructor resets the handlers before withdrawing it.
 */
#include "shell/startup/exit_signals.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace tavrix::shell {
namespace {

// Write end of the current watcher's pipe; at -1 the handler writes nothing.
std::atomic<int> g_write_fd{-1};

extern "C" void on_exit_signal(int sig) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)::write(fd, &byte, 1);  // a full pipe drops the byte: the quit is on its way already
  }
  errno = saved;
}

const int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

struct ExitSignals::Watch {
  QSocketNotifier* notifier = nullptr;
  int read_fd = -1;
};

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

std::unique_ptr<ExitSignals> ExitSignals::install(Callback on_signal, std::string* error) {
  int fds[2];
  // Non-blocking at both ends: the handler cannot stall on a full pipe, and drain() gets EAGAIN
  // once it is empty instead of freezing the loop.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("cannot make the signal pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<ExitSignals> self(new ExitSignals());
  self->on_signal_ = std::move(on_signal);
  self->watch_ = std::make_unique<Watch>();
  self->watch_->read_fd = fds[0];
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      if (error) *error = "cannot install the handler of " + signal_name(sig) + ": " + std::strerror(errno);
      return nullptr;  // the destructor restores what was installed
    }
  }
  // A signal that arrived before this point is not lost: its byte waits in the pipe and makes the
  // notifier fire.
  self->watch_->notifier = new QSocketNotifier(static_cast<qintptr>(fds[0]), QSocketNotifier::Read, self.get());
  QObject::connect(self->watch_->notifier, &QSocketNotifier::activated, self.get(), [s = self.get()] { s->drain(); });
  return self;
}

ExitSignals::~ExitSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &dfl, nullptr);
  const int write_fd = g_write_fd.exchange(-1);
  if (write_fd >= 0) ::close(write_fd);
  if (watch_) {
    // Deleted before its descriptor is closed; this also detaches it from its parent, so QObject's
    // destructor does not delete it again.
    delete watch_->notifier;
    if (watch_->read_fd >= 0) ::close(watch_->read_fd);
  }
}

void ExitSignals::drain() {
  // Signals that came together make one call, with the first of them.
  int first = 0;
  unsigned char bytes[64];
  for (;;) {
    const auto n = ::read(watch_->read_fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // SIGTERM (15) followed by SIGINT (2) reads as 15, 2, and the callback gets 15.
    if (first == 0) first = bytes[0];
  }
  if (first != 0 && on_signal_) on_signal_(first);
}

}  // namespace tavrix::shell
