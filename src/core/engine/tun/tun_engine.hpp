// The TUN carrier of engine start, stop, the end of a run and reload.
//
// start_tun (inside engine start, engine lock held, after the Start transition): raises the
// generation a second time, reads the configuration, has egress management observe and patch it,
// writes and validates the runtime copy, records it as the configuration in effect (deleting the
// previous runtime file), starts the service with it (installing it first when needed), records
// TunProxy without a child, starts the service watchdog and the egress monitor, and only then
// clears the system proxy.
//
// The watchdog looks at the service once a second under the engine lock; a service it saw running
// (or was told ran: `seen_running`) and finds stopped or gone is handed to the termination
// handling: as an exit with code 0 when a stop of ours is owed (a stop the service did not finish
// in time), else as an exit of unknown code (a failure, as for a crashed engine). It ends
// when the generation moves (every stop, start, quit and DNS restore moves it), when the record no
// longer holds TunProxy, and after reporting. While an egress activation restarts the service it
// does not look.
#pragma once

#include <cstdint>
#include <string>

#include "core/egress/engine_seams.hpp"
#include "core/engine/carrier.hpp"
#include "core/engine/runtime.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine::tun {

inline constexpr std::string_view kWatchdogTarget = "velmo_sing_box_lib::engine::windows::watchdog";

util::Task<util::Status> start_tun(EngineRuntime& engine, EngineCarrier& carrier, const std::string& path,
                                   std::uint64_t start_epoch);

// The TUN part of the platform stop: the service is asked to stop (it restores DNS itself); no
// kill and no wait beyond the service's own stop.
util::Task<util::Status> stop_tun(EngineRuntime& engine, EngineCarrier& carrier);

// After a TUN run ended: the generation moves; after an unexpected end the DNS override is undone
// through the elevated helper when the service left it in place.
util::Task<void> restore_dns_after_tun_exit(EngineRuntime& engine, EngineCarrier& carrier, bool user_stop);

void spawn_service_watchdog(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch,
                            bool seen_running = false);
util::Task<void> tun_service_watchdog(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch,
                                      std::uint64_t generation, bool seen_running = false);

// The restart step of reload in TUN mode; the caller holds the engine lock.
util::Task<util::Status> reload_tun(EngineRuntime& engine, EngineCarrier& carrier);

// "available", "start-pending", "running", "stop-pending", "other", or the error "not installed".
util::Result<std::string> probe_answer(egress::ServiceState state);

}  // namespace tavrix::core::engine::tun
