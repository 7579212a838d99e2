// Policy activation with rollback: the source configuration patched for a new policy is written
// as a new runtime file, the TUN service restarted with it and the engine's local mixed port
// waited for; when the engine does not come back, the service is restarted with the runtime file
// that ran before. The outcome is recorded through the engine seams.
//
// The caller holds the engine lock for the whole call. While the service is restarted (and until
// the activation ends, however it ends) the activation flag is set, so the service watchdog does
// not take the planned stop for a crash. One log line: "[egress] activated policy: <policy>".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "core/egress/engine_seams.hpp"
#include "core/egress/runtime_config.hpp"
#include "core/egress/wake.hpp"

namespace tavrix::core::egress {

inline constexpr const char* kEgressLogTarget = "velmo_sing_box_lib::engine::windows::egress";

struct ActivationTimings {
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds ready_limit{15000};
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds connect{500};
};

struct ActivationContext {
  RuntimeConfigContext& files;
  EngineSeams& engine;
  TunServiceControl& service;
  EgressSignals& signals;
  ActivationTimings timings{};
};

util::Task<util::Status> activate_egress_policy(ActivationContext& ctx, ActiveTunConfig active, EgressPolicy policy,
                                                const std::filesystem::path& engine);

// Applies `next`; when that fails, applies `previous` again. Errors:
// "activation failed: <e1>; previous configuration restored",
// "activation failed: <e1>; rollback failed: <e2>".
util::Task<util::Status> apply_with_rollback(std::filesystem::path previous, std::filesystem::path next,
                                             std::function<util::Task<util::Status>(std::filesystem::path)> apply);

// Restarts the service with the runtime file and waits until the engine accepts connections.
// Errors: the restart's text, the read-back's text, "TUN service start timed out",
// "TUN service stopped during reload".
util::Task<util::Status> wait_tun_service_ready(ActivationContext& ctx, std::filesystem::path runtime,
                                                const std::filesystem::path& engine);

// Where readiness is checked: the first "mixed" inbound's "listen_port" (0..65535) at its
// "listen" address (127.0.0.1 when absent, unspecified or not an address); nothing when there
// is no such port.
std::optional<boost::asio::ip::tcp::endpoint> readiness_endpoint(const nlohmann::json& runtime_config);

}  // namespace tavrix::core::egress
