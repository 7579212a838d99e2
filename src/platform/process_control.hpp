// Ending processes by id, the way a user's task manager would: at once and without asking the
// process (Windows: taskkill /F; Linux: SIGKILL).
//
// Thread-safety: implementations may be called from any thread; a call blocks while the system's
// tool runs. Failure: an error text with the system's or the tool's own reason; a call that
// answers success has had the process ended (the system may still be tearing it down).
#pragma once

#include <cstdint>
#include <memory>

#include "util/result.hpp"

namespace tavrix::platform {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the process with that id. The caller decides which ids may be ended.
  virtual util::Status kill(std::uint32_t pid) = 0;
  // The id of the calling process itself.
  virtual std::uint32_t self_pid() const = 0;
};

std::unique_ptr<ProcessControl> make_process_control();

}  // namespace tavrix::platform
