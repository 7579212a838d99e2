// The egress monitor: one task per engine run in TUN mode. It wakes on route and address
// changes, on wake-ups and every interval, finds the default egress, probes it when its
// fingerprint changed (or the pass is forced), confirms a change over two sightings and, under
// the engine lock, activates the confirmed policy. It ends when the engine generation moves on,
// when no TUN configuration is recorded, when the engine left TUN mode or is stopping, or after a
// failed activation. Every line goes to the egress log target and begins with "[egress]".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/egress/activation.hpp"
#include "core/egress/observation.hpp"
#include "platform/route_watch.hpp"

namespace tavrix::core::egress {

struct MonitorContext {
  EgressProbing probing;
  ActivationContext& activation;  // its engine seams and signals serve the monitor too
  std::chrono::milliseconds interval{60000};
  std::function<util::Result<std::unique_ptr<platform::RouteWatch>>(std::function<void()>)> watch =
      platform::watch_route_changes;
};

// Reads the engine generation and starts the monitor for it as a detached task; returns at once.
// `ctx` must outlive the task.
void spawn_egress_monitor(util::Runtime& runtime, MonitorContext& ctx, std::filesystem::path engine);

util::Task<void> egress_monitor(MonitorContext& ctx, std::filesystem::path engine, std::uint64_t generation);

}  // namespace tavrix::core::egress
