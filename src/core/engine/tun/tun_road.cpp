/*
 * Holds the TUN configuration in effect and connects egress management to engine control. Egress
 * code reaches the engine lock, the generation and the cached entry through Seams, which forwards
 * to the engine and the road. The cache has its own mutex, and an entry counts only while its
 * generation is the engine's.
 */
#include "core/engine/tun/tun_road.hpp"

namespace tavrix::core::engine::tun {

class TunRoad::Seams : public egress::EngineSeams {
 public:
  Seams(EngineRuntime& engine, TunRoad& road) : engine_(engine), road_(road) {}
  util::AsyncMutex& engine_lock() override { return engine_.engine_lock(); }
  std::uint64_t engine_generation() const override { return engine_.engine_generation(); }
  std::optional<egress::ActiveTunConfig> config_cache_get() override { return road_.config_cache_get(); }
  // The replaced entry is dropped, so its runtime path is not handed back here.
  void config_cache_set(egress::ActiveTunConfig config) override { (void)road_.config_cache_replace(std::move(config)); }
  bool engine_in_tun_mode_and_not_stopping() override {
    // Both conditions are read under one lock, so they belong to the same moment.
    auto pm = engine_.lock_process_manager();
    return pm->mode && *pm->mode == ProxyMode::TunProxy && !pm->is_stopping;
  }

 private:
  EngineRuntime& engine_;
  TunRoad& road_;
};

TunRoad::TunRoad(EngineRuntime& engine, util::Runtime& runtime, std::shared_ptr<TunService> service,
                 std::optional<egress::EgressProbing> probing, TunRoadSettings settings)
    : engine_(engine),
      runtime_(runtime),
      service_(std::move(service)),
      settings_(settings),
      seams_(std::make_unique<Seams>(engine, *this)),
      files_{runtime},
      probing_(std::move(probing)) {
  // Built last, from members that must already exist; the monitor in turn needs the activation.
  activation_ = std::make_unique<egress::ActivationContext>(
      egress::ActivationContext{files_, *seams_, *service_, engine.egress(), settings_.activation});
  if (probing_) {
    monitor_ = std::make_unique<egress::MonitorContext>(egress::MonitorContext{*probing_, *activation_});
    monitor_->interval = settings_.monitor_interval;
  }
}

TunRoad::~TunRoad() = default;

egress::EngineSeams& TunRoad::seams() { return *seams_; }

std::optional<egress::ActiveTunConfig> TunRoad::config_cache_get() {
  std::lock_guard lock(cache_mu_);
  return cache_;
}

std::optional<egress::ActiveTunConfig> TunRoad::config_cache_replace(egress::ActiveTunConfig entry) {
  std::lock_guard lock(cache_mu_);
  auto previous = std::move(cache_);
  cache_ = std::move(entry);
  return previous;
}

std::optional<std::filesystem::path> TunRoad::read_cached_effective_config() {
  auto entry = config_cache_get();
  // An entry of generation 7 is ignored once the engine is at 8, even though it stays cached.
  if (!entry || entry->generation != engine_.engine_generation()) return std::nullopt;
  return entry->runtime_path;
}

}  // namespace tavrix::core::engine::tun
