// An EventSink that records every event, with an optional injected send failure.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"

namespace tavrix::test {

class RecordingEvents : public core::EventSink {
 public:
  struct Sent {
    std::string label;  // empty for events sent to every window
    std::string event;
    nlohmann::ordered_json payload;
  };

  std::string emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({{}, std::string(event), payload});
    return fail_with_;
  }
  std::string emit_to(std::string_view label, std::string_view event,
                      const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(label), std::string(event), payload});
    return fail_with_;
  }

  // Every later send is recorded and then reported as failed with this text.
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& s : sent_)
      if (s.event == event) out.push_back(s.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::string fail_with_;
};

}  // namespace tavrix::test
