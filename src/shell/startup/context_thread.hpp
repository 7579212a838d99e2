// Runs one piece of start-up work on a thread of its own with a stack of a given size, and waits
// for it. The application context is built this way (its construction is deep).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tavrix::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ThreadRun {
  enum class Outcome { Finished, NotStarted, Threw } outcome = Outcome::Finished;
  std::string error;  // the OS error (NotStarted) or the exception's text (Threw)
};

ThreadRun run_on_own_thread(std::size_t stack_size, const std::function<void()>& work);

}  // namespace tavrix::shell
