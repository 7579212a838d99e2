/*
 * Filters probe results so that a single stray answer does not change the policy.
 * track_egress_change keeps its whole memory in the caller's slot: the monitor holds one across
 * passes, observe_egress a fresh one for its two attempts. Both feed it the discovered egress, the
 * probe's answer and the policy in effect.
 */
#include "core/egress/observation.hpp"

#include "core/egress/config_patch.hpp"

namespace tavrix::core::egress {

std::optional<EgressPolicy> track_egress_change(std::optional<PendingEgressChange>& pending,
                                                const platform::DefaultEgress& egress,
                                                const std::optional<EgressPolicy>& observation,
                                                const EgressPolicy& in_effect) {
  if (!observation || *observation == in_effect) {
    pending.reset();
    return std::nullopt;
  }
  if (pending && pending->fingerprint == egress.fingerprint && pending->policy == *observation) {
    pending.reset();
    return observation;
  }
  // A first sighting, or one that disagrees with the stored one, starts the count at one: answers
  // A, B, B report B on the third call.
  pending = PendingEgressChange{egress.fingerprint, *observation};
  return std::nullopt;
}

EgressProbing::Probe real_probe(std::shared_ptr<NativeEgress> native, ProbeTargets targets, ProbeTimings timings) {
  // The closure holds its own share of native, so the caller may drop its pointer.
  return [native = std::move(native), targets = std::move(targets), timings](
             platform::DefaultEgress egress, std::optional<EgressPolicy> previous) {
    return probe_egress(std::move(egress), native, previous, targets, timings);
  };
}

util::Task<std::optional<EgressPolicy>> observe_egress(EgressProbing& probing, const nlohmann::json& config,
                                                       EgressPolicy current) {
  std::optional<PendingEgressChange> pending;
  // Only what the probe is told as previous moves on with each decision; the filter goes on
  // comparing with current.
  std::optional<EgressPolicy> previous = current;
  const auto names = collect_tun_interface_names(config);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto egress = platform::select_default_egress(probing.tables, names);
    if (!egress) co_return std::nullopt;
    auto observation = co_await probing.probe(*egress, previous);
    if (observation) previous = observation;
    if (auto change = track_egress_change(pending, *egress, observation, current)) co_return change;
  }
  co_return std::nullopt;
}

}  // namespace tavrix::core::egress
