// In-memory stand-ins for the LAN address and browser hand-off facilities.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/browser_launcher.hpp"
#include "platform/lan_address.hpp"

namespace tavrix::test {

class FakeLanAddress final : public platform::LanAddress {
 public:
  explicit FakeLanAddress(util::Result<std::string> answer) : answer_(std::move(answer)) {}
  util::Result<std::string> lan_ipv4() override { return answer_; }

 private:
  util::Result<std::string> answer_;
};

// Records every address handed to it into a shared event list ("open <url>"), so a test can see
// what happened before it.
class FakeBrowserLauncher final : public platform::BrowserLauncher {
 public:
  FakeBrowserLauncher(std::vector<std::string>& events, std::mutex& mu) : events_(events), mu_(mu) {}
  util::Status open_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    events_.push_back("open " + url);
    if (!fail_with.empty()) return util::error(fail_with);
    return {};
  }
  std::string fail_with;

 private:
  std::vector<std::string>& events_;
  std::mutex& mu_;
};

}  // namespace tavrix::test
