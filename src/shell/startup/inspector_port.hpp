// The web engine's remote-debugging (web inspector) endpoint, asked for with
// QTWEBENGINE_REMOTE_DEBUGGING as "port" or "address:port". When its port is already taken the
// web engine fails deep inside and the application does not end cleanly, so the port is tried
// before the web engine starts and the endpoint is left off when it cannot be had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::shell {

struct InspectorEndpoint {
  std::string address;  // "127.0.0.1" when the setting names only a port
  std::uint16_t port = 0;
};

// The endpoint a setting asks for; nullopt for an empty or unreadable setting.
std::optional<InspectorEndpoint> parse_inspector_endpoint(std::string_view setting);

// Why the endpoint cannot be listened on (the port is taken, the address is not ours), or nullopt
// when it can: a listener is opened on it and closed again at once.
std::optional<std::string> inspector_endpoint_unavailable(const InspectorEndpoint& endpoint);

// Checks QTWEBENGINE_REMOTE_DEBUGGING; when its endpoint cannot be had, removes the variable (the
// web engine then runs without the endpoint) and answers the line to log. Before the web engine
// starts.
std::optional<std::string> drop_unavailable_inspector_endpoint();

}  // namespace tavrix::shell
