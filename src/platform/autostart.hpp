// Starting the application when the user signs in: one entry per application for the signed-in
// user, launching the application's executable with fixed arguments (the application passes
// "--silent", so that the sign-in start keeps its window hidden).
//
// Implementations:
//  - Windows: the value <app name> under HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
//    holding the quoted executable path and the arguments. An entry that the user switched off in
//    the Task Manager (HKCU\...\Explorer\StartupApproved\Run, first byte odd) counts as disabled;
//    enable() removes that switch, disable() removes both values.
//  - Linux: the XDG autostart entry "<app name>.desktop" in the autostart folder
//    ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart); an entry with "Hidden=true" counts
//    as disabled. The folder is given to the constructor, so tests use their own.
//  - Tests: an in-memory fake with failure injection (tests/support/fakes/fake_autostart.hpp).
//
// Thread-safety: every operation may be called from any thread; nothing orders two callers.
// Failures: the system's error text (registry or file error); an operation never reports success
// for a write or removal it did not make. disable() of an absent entry succeeds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::platform {

struct AutostartEntry {
  std::string app_name;            // "Tavrix": the entry's name; letters, digits, blank, '.', '-', '_'
  std::filesystem::path program;   // the executable to start (absolute)
  std::vector<std::string> args;   // {"--silent"}
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the entry exists and is switched on.
  virtual util::Result<bool> is_enabled() = 0;
  // Writes the entry anew (program and arguments as given at construction).
  virtual util::Status enable() = 0;
  virtual util::Status disable() = 0;
};

// The signed-in user's autostart for `entry`. Fails when the entry's name is not usable as a
// registry value or file name.
util::Result<std::unique_ptr<Autostart>> make_autostart(const AutostartEntry& entry);

// Letters, digits, blank, '.', '-' and '_', at most 64, not starting with a blank or '.' and not
// ending with a blank.
bool is_valid_autostart_name(const std::string& name);

}  // namespace tavrix::platform
