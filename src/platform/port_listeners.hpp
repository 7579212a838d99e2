// Who listens on a local TCP port: the ids of the processes that own a listening socket on the
// port, on any local address, IPv4 and IPv6.
//
// Thread-safety: implementations may be called from any thread; a call blocks while it runs the
// system's tool or reads the system's tables (a fraction of a second).
// Failure: never an error; a lookup that cannot run answers an empty list.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrix::platform {

class PortListeners {
 public:
  virtual ~PortListeners() = default;
  // Process ids listening on `port`, in order of first appearance, without duplicates, never 0.
  virtual std::vector<std::uint32_t> listening_pids(std::uint16_t port) = 0;
};

// The implementation for this system (Windows: the IP helper's TCP tables; Linux: /proc).
std::unique_ptr<PortListeners> make_port_listeners();

// The listening rows of `netstat -ano` output for one port: a row counts when its upper-case form
// contains "LISTENING", its second column ends in ":<port>" exactly, and its last column is a
// process id other than 0. Rows end at a line feed (a carriage return before it is dropped).
std::vector<std::uint32_t> parse_netstat_listening_pids(std::string_view output, std::uint16_t port);

}  // namespace tavrix::platform
