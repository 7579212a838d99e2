// What command bodies need of the desktop shell (windows, devtools, icon, explorer). The Qt shell
// implements it; every call may come from any thread and must not wait for the GUI thread when
// called from a worker (the shell posts and answers through the callback or returns at once).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::core {

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // GUI thread only (synchronous commands).
  virtual void open_devtools() = 0;
  virtual std::vector<std::uint8_t> tray_icon_png() const = 0;
  virtual void set_native_window_theme(const std::string& window_label,
                                       const std::optional<std::string>& theme) = 0;
  virtual util::Status open_directory(const std::string& path) = 0;

  // From a worker: the shell does the work on the GUI thread and calls `done` there.
  virtual void create_window(std::string label, std::string window_tag, std::string title,
                             std::function<void(util::Status)> done) = 0;
};

}  // namespace tavrix::core
