// The application context is built on a thread of its own with an 8 MiB stack (its construction
// is deep); the thread comes from the platform layer.
#pragma once

#include <cstddef>

#include "platform/own_thread.hpp"

namespace tavrix::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

using platform::run_on_own_thread;
using platform::ThreadRun;

}  // namespace tavrix::shell
