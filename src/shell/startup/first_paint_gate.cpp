/*
 * Holds callbacks until the first of two triggers, the paint report or the single-shot timer, and
 * then runs them; both triggers end in the same release.
 */
#include "shell/startup/first_paint_gate.hpp"

#include <utility>

namespace tavrix::shell {

FirstPaintGate::FirstPaintGate(std::chrono::milliseconds limit, QObject* parent) : QObject(parent) {
  limit_.setSingleShot(true);
  QObject::connect(&limit_, &QTimer::timeout, this, [this] { release(); });
  limit_.start(limit);
}

void FirstPaintGate::after_first_paint(std::function<void()> work) {
  if (open_) {
    work();
    return;
  }
  waiting_.push_back(std::move(work));
}

void FirstPaintGate::painted() { release(); }

void FirstPaintGate::release() {
  if (open_) return;
  open_ = true;
  limit_.stop();
  // The list is moved out first and open_ is already set, so work that hands in more work runs it
  // at once and never grows the vector being walked.
  for (auto& work : std::exchange(waiting_, {})) work();
}

}  // namespace tavrix::shell
