// Ending processes by id, the way a user's task manager would: at once and without asking the
// process (Windows: taskkill /F; Linux: SIGKILL); and telling which program a process runs, so
// that a caller can decide whether it may end it and show the user whom it would end.
//
// Thread-safety: implementations may be called from any thread; a call blocks while the system's
// tool runs. Failure: an error text with the system's or the tool's own reason; a call that
// answers success has had the process ended (the system may still be tearing it down).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

// Which program a process runs. Either text is empty when the system does not tell (the process
// has ended, belongs to another user, or the lookup is not available).
struct ProcessIdentity {
  std::string name;  // as a task manager shows it (Linux: comm; Windows: the image's file name)
  std::string path;  // the full path of its executable, UTF-8 (Linux: /proc/<pid>/exe)
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the process with that id. The caller decides which ids may be ended.
  virtual util::Status kill(std::uint32_t pid) = 0;
  // The id of the calling process itself.
  virtual std::uint32_t self_pid() const = 0;
  // Which program the process with that id runs; never fails (unknown parts stay empty).
  virtual ProcessIdentity identify(std::uint32_t pid) = 0;
};

std::unique_ptr<ProcessControl> make_process_control();

}  // namespace tavrix::platform
