// Files the user dropped onto a window: the pages of that window may read them (and only them)
// for the rest of the run, outside the fs plugin's scope.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavrix::shell::plugins {

// Thread-safe.
class FileDropGrants {
 public:
  // The grants the windows record their drops in and the fs plugin reads.
  static FileDropGrants& shared();

  // Records that these files were dropped onto the window (resolved as path_allowed resolves
  // them: normalised, symbolic links followed). Relative paths are ignored.
  void grant(const std::string& window_label, const std::vector<std::filesystem::path>& paths);
  // Whether the resolved path was dropped onto that window.
  bool granted(const std::string& window_label, const std::filesystem::path& resolved) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::filesystem::path>> by_window_;
};

}  // namespace tavrix::shell::plugins
