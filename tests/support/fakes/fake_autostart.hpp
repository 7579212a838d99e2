// In-memory autostart for tests: an entry that exists or not, the arguments it was last written
// with, a user switch-off, and failures on request. Counts every call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace tavrix::test {

class FakeAutostart final : public platform::Autostart {
 public:
  explicit FakeAutostart(platform::AutostartEntry entry = {"Tavrix", "/opt/tavrix/tavrix", {"--silent"}})
      : entry_(std::move(entry)) {}

  util::Result<bool> is_enabled() override {
    std::lock_guard lock(mu_);
    calls.push_back("is_enabled");
    if (fail_is_enabled) return util::error(*fail_is_enabled);
    return written.has_value() && !switched_off;
  }
  util::Status enable() override {
    std::lock_guard lock(mu_);
    calls.push_back("enable");
    if (fail_enable) return util::error(*fail_enable);
    written = launch_command();
    switched_off = false;
    return {};
  }
  util::Status disable() override {
    std::lock_guard lock(mu_);
    calls.push_back("disable");
    if (fail_disable) return util::error(*fail_disable);
    written.reset();
    switched_off = false;
    return {};
  }

  std::vector<std::string> launch_command() const {
    std::vector<std::string> argv{entry_.program.string()};
    argv.insert(argv.end(), entry_.args.begin(), entry_.args.end());
    return argv;
  }

  // State and switches, set by tests before the calls (not guarded while calls run).
  std::optional<std::vector<std::string>> written;  // the entry's command line when it exists
  bool switched_off = false;
  std::optional<std::string> fail_is_enabled, fail_enable, fail_disable;
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  platform::AutostartEntry entry_;
};

}  // namespace tavrix::test
