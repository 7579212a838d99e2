// Pins a socket's unicast traffic to one network interface, so that a connect leaves through
// that interface whatever the routing table prefers (Windows: IP_UNICAST_IF / IPV6_UNICAST_IF;
// Linux: SO_BINDTOIFINDEX).
//
// Thread-safety: any thread. Failure: the system's error text; the socket stays open and is the
// caller's to close.
#pragma once

#include <cstdint>

#include "util/result.hpp"

namespace tavrix::platform {

// `socket` is the native handle (a descriptor on Linux, a SOCKET on Windows); `v6` is the
// socket's family; `if_index` is the interface index of that family.
util::Status pin_socket_to_interface(std::uint64_t socket, bool v6, std::uint32_t if_index);

}  // namespace tavrix::platform
