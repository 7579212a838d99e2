// Everything engine control keeps for the TUN carrier: the TUN service, the record of the TUN
// configuration in effect (ACTIVE_TUN_CONFIG), the egress contexts the TUN start, the reload and
// the egress monitor work with, and the engine seams that egress management sees engine control
// through. One per application; it must outlive every task it starts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/egress/activation.hpp"
#include "core/egress/engine_seams.hpp"
#include "core/egress/monitor.hpp"
#include "core/egress/observation.hpp"
#include "core/egress/runtime_config.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/tun/service_control.hpp"

namespace tavrix::core::engine::tun {

struct TunRoadSettings {
  std::chrono::milliseconds watchdog_interval{1000};
  std::chrono::milliseconds watchdog_activation_pause{200};
  egress::ActivationTimings activation{};
  std::chrono::milliseconds monitor_interval{60'000};
};

class TunRoad {
 public:
  // probing: the system's egress tables and probe; without it every observation answers nothing
  // and no egress monitor runs.
  TunRoad(EngineRuntime& engine, util::Runtime& runtime, std::shared_ptr<TunService> service,
          std::optional<egress::EgressProbing> probing, TunRoadSettings settings = {});
  TunRoad(const TunRoad&) = delete;
  TunRoad& operator=(const TunRoad&) = delete;
  ~TunRoad();

  TunService& service() { return *service_; }
  util::Runtime& runtime() { return runtime_; }
  const TunRoadSettings& settings() const { return settings_; }
  egress::EngineSeams& seams();
  egress::RuntimeConfigContext& files() { return files_; }
  egress::ActivationContext& activation() { return *activation_; }
  egress::EgressProbing* probing() { return probing_ ? &*probing_ : nullptr; }
  egress::MonitorContext* monitor() { return monitor_.get(); }

  // --- ACTIVE_TUN_CONFIG ---
  std::optional<egress::ActiveTunConfig> config_cache_get();
  // Puts the entry in place and answers the one it replaced.
  std::optional<egress::ActiveTunConfig> config_cache_replace(egress::ActiveTunConfig entry);
  // The entry's runtime file while the entry belongs to the current engine generation.
  std::optional<std::filesystem::path> read_cached_effective_config();

 private:
  class Seams;
  EngineRuntime& engine_;
  util::Runtime& runtime_;
  std::shared_ptr<TunService> service_;
  TunRoadSettings settings_;
  std::mutex cache_mu_;
  std::optional<egress::ActiveTunConfig> cache_;
  std::unique_ptr<Seams> seams_;
  egress::RuntimeConfigContext files_;
  std::optional<egress::EgressProbing> probing_;
  std::unique_ptr<egress::ActivationContext> activation_;
  std::unique_ptr<egress::MonitorContext> monitor_;
};

}  // namespace tavrix::core::engine::tun
