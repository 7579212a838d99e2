// The Linux lifecycle monitor: logind's signals on the system D-Bus and the kernel's route and
// address notifications. Beyond start_lifecycle_monitor(), its parts can be pointed elsewhere for
// tests (a private bus with a stand-in logind; a network namespace the test made).
#pragma once

#include <string>

#include "platform/lifecycle_monitor.hpp"

namespace tavrix::platform {

struct LinuxLifecycleOptions {
  LifecycleMonitorOptions common;
  // The bus where logind is looked for; empty: the system bus.
  std::string bus_address;
  bool watch_logind = true;
  // Who holds the shutdown delay lock, as logind lists it.
  std::string who = "Tavrix";
  // Connectivity from rtnetlink, in the network namespace of the calling thread.
  bool watch_connectivity = true;
};

util::Result<StartedLifecycleMonitor> start_linux_lifecycle_monitor(LinuxLifecycleOptions options);

// Whether a default route (IPv4 or IPv6, main table) leaves through an interface that is up,
// running and not the loopback, in the calling thread's network namespace. An error when the
// kernel cannot be asked.
util::Result<bool> linux_has_default_route();

}  // namespace tavrix::platform
