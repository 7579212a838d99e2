// The "backend-log" event: a line of the back end's log shown to the front end. Its payload is a
// JSON array of exactly two elements, the code (a number) and the message (a string).
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events.hpp"

namespace tavrix::core {

inline constexpr std::string_view kBackendLogEvent = "backend-log";

enum class BackendLogCode : std::int32_t { Info = 0, Error = 1, Warning = 2 };

nlohmann::ordered_json backend_log_payload(BackendLogCode code, std::string_view message);

// Sends the event to every window. A failed emit is ignored.
void emit_backend_log(EventSink& events, BackendLogCode code, std::string_view message);

}  // namespace tavrix::core
