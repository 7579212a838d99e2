// ShellServices in memory: records what the commands asked of the shell. create_window answers at
// once by default; with `hold_create_window` the callback is kept for the test to call (from any
// thread, as the GUI thread would) or to drop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/shell_services.hpp"

namespace tavrix::test {

class FakeShellServices final : public core::ShellServices {
 public:
  void open_devtools() override { record("open_devtools()"); }
  std::vector<std::uint8_t> tray_icon_png() const override { return icon; }
  void set_native_window_theme(const std::string& window_label, const std::optional<std::string>& theme) override {
    record("set_native_window_theme(" + window_label + "," + theme.value_or("<none>") + ")");
  }
  util::Status open_directory(const std::string& path) override {
    record("open_directory(" + path + ")");
    if (open_directory_error) return util::error(*open_directory_error);
    return {};
  }
  void create_window(std::string label, std::string window_tag, std::string title,
                     std::function<void(util::Status)> done) override {
    record("create_window(" + label + "," + window_tag + "," + title + ")");
    if (hold_create_window) {
      std::lock_guard lock(mu_);
      held_ = std::move(done);
      held_cv_.notify_all();
      return;
    }
    if (create_window_error) {
      done(util::error(*create_window_error));
    } else {
      done({});
    }
  }

  // Waits for a kept create_window callback and takes it (empty if none came within 30 s).
  std::function<void(util::Status)> take_held() {
    std::unique_lock lock(mu_);
    held_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return static_cast<bool>(held_); });
    return std::exchange(held_, nullptr);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::vector<std::uint8_t> icon{0x89, 'P', 'N', 'G', 0, 255};
  std::optional<std::string> open_directory_error;
  std::optional<std::string> create_window_error;
  bool hold_create_window = false;

 private:
  void record(std::string text) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(text));
  }
  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  std::vector<std::string> calls_;
  std::function<void(util::Status)> held_;
};

}  // namespace tavrix::test
