// In-memory PortListeners: answers the ids set per port and counts the lookups; an optional hook
// runs on each lookup (to change the world between a check and a cleanup).
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "platform/port_listeners.hpp"

namespace tavrix::test {

class FakePortListeners : public platform::PortListeners {
 public:
  void set(std::uint16_t port, std::vector<std::uint32_t> pids) {
    std::lock_guard lock(mu_);
    pids_[port] = std::move(pids);
  }
  void on_lookup(std::function<void(std::uint16_t)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  std::vector<std::uint32_t> listening_pids(std::uint16_t port) override {
    std::function<void(std::uint16_t)> hook;
    std::vector<std::uint32_t> out;
    {
      std::lock_guard lock(mu_);
      ++lookups_;
      hook = hook_;
      if (auto it = pids_.find(port); it != pids_.end()) out = it->second;
    }
    if (hook) hook(port);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::vector<std::uint32_t>> pids_;
  std::function<void(std::uint16_t)> hook_;
  int lookups_ = 0;
};

}  // namespace tavrix::test
