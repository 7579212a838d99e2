// Running a shipped executable (the engine) as a child process and following it: each line it
// writes to standard output or standard error, read errors, and finally its end with exit code
// and signal.
//
// Events arrive on the sink in order, from one thread that belongs to the child (never two at
// once, never on the caller's thread). The order is:
//   - any number of Stdout, Stderr and Error events;
//   - one Terminated event, sent once the process has ended and the output it wrote before its
//     end has been delivered (not when the pipes close: a process it started may keep them open);
//   - Stdout/Stderr events of what such a descendant still writes;
//   - one Closed event when both pipes have reached their end. Nothing follows it.
//
// Lines are the bytes between line feeds, without the line feed or a carriage return before it;
// a last line without a line feed is delivered when the pipe ends. Standard input is the null
// device. The child gets the caller's environment.
//
// kill() ends the child at once without asking it (Linux SIGKILL, Windows TerminateProcess). A
// child ended by kill() is reported as exit code 1 with no signal on every system, the way
// Windows reports a terminated process; any other end is reported as the system saw it (Linux:
// the exit code, or no code and the signal; Windows: the exit code, never a signal).
//
// Ownership: the ChildProcess handle may be dropped at any time; that closes this process's hold
// on the child and neither ends it nor stops the events. The sink (and what it captures) lives
// until the Closed event has been delivered.
//
// Failure: spawn_child answers the system's error text when the program cannot be started (for
// example "No such file or directory").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::platform {

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated, Closed };
  Kind kind = Kind::Stdout;
  std::string text;           // the line (Stdout, Stderr) or the error text (Error)
  std::optional<int> code;    // Terminated
  std::optional<int> signal;  // Terminated

  static ChildEvent terminated(std::optional<int> c, std::optional<int> s) {
    return {Kind::Terminated, {}, c, s};
  }
};

using ChildSink = std::function<void(ChildEvent)>;

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child's working folder; empty: this process's. A folder that cannot be entered fails
  // the start.
  std::filesystem::path working_dir;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Ends the child (see above). Fails with the system's text; a child that has already ended
  // answers an error too ("the process has already ended").
  virtual util::Status kill() = 0;

  // Asks the child to read its configuration again (Linux: SIGHUP). Fails where the system has
  // no such request (Windows) or the child has ended.
  virtual util::Status request_reload() = 0;

  // Whether the process has ended (its end seen and collected), and its reported exit code then.
  struct Status {
    bool ended = false;
    std::optional<int> code;
  };
  virtual Status status() const = 0;
};

util::Result<std::shared_ptr<ChildProcess>> spawn_child(const ChildSpec& spec, ChildSink sink);

// The path of a shipped executable in a folder: "<dir>/<name>" (Windows: "<dir>\<name>.exe").
std::filesystem::path executable_path(const std::filesystem::path& dir, const std::string& name);

}  // namespace tavrix::platform
