// Work that the main window's first screen does not need waits for that screen's first paint:
// the page reports it (the event "tavrix://first-paint" of the window "main"), and a page that
// never does (no front end, a page that failed) lets it go after a limit. GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <QObject>
#include <QTimer>

namespace tavrix::shell {

inline constexpr std::chrono::milliseconds kFirstPaintLimit{10'000};

class FirstPaintGate : public QObject {
 public:
  explicit FirstPaintGate(std::chrono::milliseconds limit = kFirstPaintLimit, QObject* parent = nullptr);

  // Runs `work` once the first paint was reported or the limit passed (at once after that), in the
  // order given.
  void after_first_paint(std::function<void()> work);
  // The first screen has been painted; later reports change nothing.
  void painted();
  bool open() const { return open_; }

 private:
  void release();

  bool open_ = false;
  QTimer limit_;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace tavrix::shell
