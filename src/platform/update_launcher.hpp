// Starts a downloaded installer of a new version of the application. The caller has verified
// the file; this layer only runs it, silently, and does not wait for it (the application quits
// right after so that the installer can replace its files).
//
// Windows: the installer runs detached with its silent switch ("/S"), inheriting nothing.
// Linux: there is no installer to run; the launch is recorded as one JSON line in the record
// file given to the constructor (the installer's path and the time), so that the road up to here
// can be followed and tested.
//
// Thread-safety: any thread. Failure: the system's error text; nothing was started then.
#pragma once

#include <filesystem>
#include <memory>

#include "util/result.hpp"

namespace tavrix::platform {

class UpdateLauncher {
 public:
  virtual ~UpdateLauncher() = default;
  virtual util::Status launch(const std::filesystem::path& installer) = 0;
};

// `record_file`: where the Linux stand-in writes its record (unused on Windows).
std::unique_ptr<UpdateLauncher> make_update_launcher(const std::filesystem::path& record_file);

}  // namespace tavrix::platform
