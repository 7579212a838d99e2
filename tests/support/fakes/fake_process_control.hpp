// In-memory ProcessControl: records every kill; per id either a failure text or an action that
// plays the process ending (for example closing a listener the test holds). Unknown ids succeed.
// Identities are set per id; an id without one is unknown (empty name and path).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_control.hpp"

namespace tavrix::test {

class FakeProcessControl : public platform::ProcessControl {
 public:
  explicit FakeProcessControl(std::uint32_t self = 1000) : self_(self) {}

  void fail(std::uint32_t pid, std::string reason) {
    std::lock_guard lock(mu_);
    failures_[pid] = std::move(reason);
  }
  void on_kill(std::uint32_t pid, std::function<void()> action) {
    std::lock_guard lock(mu_);
    actions_[pid] = std::move(action);
  }
  void set_identity(std::uint32_t pid, platform::ProcessIdentity id) {
    std::lock_guard lock(mu_);
    identities_[pid] = std::move(id);
  }
  std::vector<std::uint32_t> kill_calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  util::Status kill(std::uint32_t pid) override {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(pid);
      if (auto it = failures_.find(pid); it != failures_.end()) return util::error(it->second);
      if (auto it = actions_.find(pid); it != actions_.end()) action = it->second;
    }
    if (action) action();
    return {};
  }
  std::uint32_t self_pid() const override { return self_; }
  platform::ProcessIdentity identify(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    if (auto it = identities_.find(pid); it != identities_.end()) return it->second;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::uint32_t self_;
  std::map<std::uint32_t, std::string> failures_;
  std::map<std::uint32_t, std::function<void()>> actions_;
  std::map<std::uint32_t, platform::ProcessIdentity> identities_;
  std::vector<std::uint32_t> calls_;
};

}  // namespace tavrix::test
