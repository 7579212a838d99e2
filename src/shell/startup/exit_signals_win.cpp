#include "shell/startup/exit_signals.hpp"

#include <QMetaObject>
#include <QPointer>

#include "platform/win/exit_events_win.hpp"

namespace tavrix::shell {

struct ExitSignals::Watch {
  std::unique_ptr<platform::win::ExitEventWatch> events;
};

std::string signal_name(int signal) { return platform::win::exit_event_name(signal); }

// The console handler and the session window call from threads of their own: the event goes to
// the GUI thread as a queued call; the system's answer waits until this watcher is destroyed.
std::unique_ptr<ExitSignals> ExitSignals::install(Callback on_signal, std::string* error) {
  std::unique_ptr<ExitSignals> self(new ExitSignals());
  self->on_signal_ = std::move(on_signal);
  self->watch_ = std::make_unique<Watch>();
  QPointer<ExitSignals> target(self.get());
  self->watch_->events = platform::win::ExitEventWatch::install(
      [target](int event) {
        ExitSignals* self = target.data();
        if (self == nullptr) return;
        QMetaObject::invokeMethod(
            self,
            [target, event] {
              if (target && target->on_signal_) target->on_signal_(event);
            },
            Qt::QueuedConnection);
      },
      error);
  if (!self->watch_->events) return nullptr;
  return self;
}

ExitSignals::~ExitSignals() = default;

void ExitSignals::drain() {}

}  // namespace tavrix::shell
