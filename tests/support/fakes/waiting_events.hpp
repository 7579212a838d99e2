// An event sink that records what it is sent and wakes the tests waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"

namespace tavrix::test {

// A guard against a hang, not a measure of speed.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Records events and wakes waiters on each one.
class WaitingEvents : public core::EventSink {
 public:
  std::string emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
    return {};
  }
  std::string emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json& payload) override {
    return emit(event, payload);
  }
  // Waits until the predicate holds; it is looked at again after every event.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, payload] : sent_)
      if (name == event) out.push_back(payload);
    return out;
  }
  bool has(std::string_view event, const nlohmann::ordered_json& payload) {
    for (const auto& p : payloads(event))
      if (p == payload) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent_;
};

}  // namespace tavrix::test
