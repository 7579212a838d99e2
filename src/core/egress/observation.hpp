// Egress observation: raw probes turned into a decision to change the policy in effect.
//
// track_egress_change is the confirmation filter: a policy is reported only when two consecutive
// decided observations name it on the same egress fingerprint and it differs from the policy in
// effect. observe_egress is a one-shot observation of at most two attempts (discovery, probe,
// filter), made under the engine lock by engine start and reload; it never fails and keeps no
// state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/egress/probe.hpp"
#include "platform/default_egress.hpp"

namespace tavrix::core::egress {

struct PendingEgressChange {
  std::string fingerprint;
  EgressPolicy policy;
};

std::optional<EgressPolicy> track_egress_change(std::optional<PendingEgressChange>& pending,
                                                const platform::DefaultEgress& egress,
                                                const std::optional<EgressPolicy>& observation,
                                                const EgressPolicy& in_effect);

// The world the observation and the monitor look at: the system's tables and the probe.
struct EgressProbing {
  using Probe = std::function<util::Task<std::optional<EgressPolicy>>(platform::DefaultEgress,
                                                                      std::optional<EgressPolicy> previous)>;
  platform::EgressTables& tables;
  Probe probe;
};

// The probe of this system: probe_egress with a pinned connect of its own.
EgressProbing::Probe real_probe(std::shared_ptr<NativeEgress> native, ProbeTargets targets, ProbeTimings timings = {});

util::Task<std::optional<EgressPolicy>> observe_egress(EgressProbing& probing, const nlohmann::json& config,
                                                       EgressPolicy current);

}  // namespace tavrix::core::egress
