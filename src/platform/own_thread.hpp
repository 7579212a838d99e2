// Runs one piece of work on a thread of its own with a stack of a given size, and waits for it
// (Linux: a pthread with that stack size; Windows: _beginthreadex with that stack reserved).
//
// Thread-safety: any thread may call it; the caller blocks until the work has ended.
// Failure: NotStarted with the system's text when no such thread can be made (the work has not
// run); Threw with the exception's text when the work threw.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace tavrix::platform {

struct ThreadRun {
  enum class Outcome { Finished, NotStarted, Threw } outcome = Outcome::Finished;
  std::string error;  // the OS error (NotStarted) or the exception's text (Threw)
};

ThreadRun run_on_own_thread(std::size_t stack_size, const std::function<void()>& work);

namespace detail {
// Runs the work and turns an exception into the Threw outcome (shared by the implementations).
inline ThreadRun run_catching(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return {ThreadRun::Outcome::Threw, e.what()};
  } catch (...) {
    return {ThreadRun::Outcome::Threw, "unknown exception"};
  }
  return {};
}
}  // namespace detail

}  // namespace tavrix::platform
