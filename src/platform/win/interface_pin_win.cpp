/*
 * Ties a socket's outgoing traffic to one network interface, given by its index, and turns a
 * Winsock failure into an error status.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/interface_pin.hpp"
#include "platform/win/ip_helper_text_win.hpp"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace tavrix::platform {

util::Status pin_socket_to_interface(std::uint64_t socket, bool v6, std::uint32_t if_index) {
  // IPv6 takes the index as it is; IPv4 wants it in network byte order.
  const DWORD value = v6 ? if_index : htonl(if_index);
  // On little-endian Windows index 5 is passed as 0x00000005 for IPv6 and as 0x05000000 for IPv4;
  // the option level must match the socket's family.
  const int rc = v6 ? ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IPV6, IPV6_UNICAST_IF,
                                   reinterpret_cast<const char*>(&value), sizeof value)
                    : ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, IP_UNICAST_IF,
                                   reinterpret_cast<const char*>(&value), sizeof value);
  if (rc != 0) return util::error(win::hresult_error_text(::WSAGetLastError()));
  return {};
}

}  // namespace tavrix::platform
