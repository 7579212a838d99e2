// Events from the back end to the pages ("engine-state", "status-changed", "backend-log",
// "deep_link_pending", ...). The shell implements the sink over the bridge; tests record.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrix::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends to every window. A payload of JSON null means "no payload". Never blocks on the GUI
  // thread and may be called from any thread; returns an error text when the event could not be
  // queued (the callers only log it).
  virtual std::string emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Sends to the window with that label only.
  virtual std::string emit_to(std::string_view label, std::string_view event,
                              const nlohmann::ordered_json& payload) = 0;
};

}  // namespace tavrix::core
