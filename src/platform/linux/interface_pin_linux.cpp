#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/interface_pin.hpp"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace tavrix::platform {

util::Status pin_socket_to_interface(std::uint64_t socket, bool /*v6*/, std::uint32_t if_index) {
  // The index in host order, for either family.
  const int index = static_cast<int>(if_index);
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
    return util::error(std::strerror(errno));
  return {};
}

}  // namespace tavrix::platform
