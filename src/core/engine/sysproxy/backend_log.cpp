/*
 * Builds the payload array from code and message and hands it to the event sink, discarding the
 * error text that emit returns.
 */
#include "core/engine/sysproxy/backend_log.hpp"

namespace tavrix::core {

nlohmann::ordered_json backend_log_payload(BackendLogCode code, std::string_view message) {
  return nlohmann::ordered_json::array({static_cast<std::int32_t>(code), std::string(message)});
}

void emit_backend_log(EventSink& events, BackendLogCode code, std::string_view message) {
  (void)events.emit(kBackendLogEvent, backend_log_payload(code, message));
}

}  // namespace tavrix::core
