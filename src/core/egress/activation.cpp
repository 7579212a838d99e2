/*
 * Moves a running TUN engine to another egress policy by restarting its service with a newly
 * written runtime configuration. The source configuration is patched and written out, the service
 * is restarted and polled until it is ready, and a failure restarts it with the previous file.
 * After success the cache is pointed at the new file and the old one is deleted; after failure the
 * new one is deleted. An engine generation number ties the work to the run it began with.
 */
#include "core/egress/activation.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/egress/config_patch.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::egress {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The path as text; what cannot be shown becomes U+FFFD.
std::string path_text(const fs::path& p) {
  std::string out;
  const std::string raw = util::path_text(p);
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 0x6, so 2 bytes. A stray
    // continuation byte matches no pattern and gets 0, which marks it as bad.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      // Skips just one byte, so valid text after a bad byte is kept: 61 C3 28 becomes "a", U+FFFD,
      // "(".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Races the connection against a timer; the first to finish cancels the other, and the group
// completes when both have ended, so neither object is destroyed while in use.
util::Task<bool> connects_within(const tcp::endpoint& target, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  auto [order, connect_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(socket.async_connect(target, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  // Finishing first is not enough, because a refused connection does that too; the error code must
  // also be clear.
  co_return order[0] == 0 && !connect_ec;
}

// Polls until the service runs and, when a target is given, accepts a TCP connection there. States
// other than running, stopped and not installed just lead to another round.
util::Task<util::Status> wait_tun_reload_ready(ActivationContext& ctx, std::optional<tcp::endpoint> target,
                                               Clock::time_point deadline) {
  for (;;) {
    const ServiceState s = ctx.service.query_service_state();
    if (s == ServiceState::Stopped || s == ServiceState::NotInstalled)
      co_return util::error("TUN service stopped during reload");
    if (s == ServiceState::Running) {
      if (!target) co_return util::Status{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() > 0 && co_await connects_within(*target, std::min(ctx.timings.connect, left)))
        co_return util::Status{};
    }
    // Worked out again because the connection attempt may have used up part of the time. The wait
    // is cut to what is left: with a 200 ms poll and 50 ms remaining it sleeps 50 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return util::error("TUN service start timed out");
    co_await util::sleep_for(std::min(ctx.timings.poll, left));
    if (Clock::now() >= deadline) co_return util::error("TUN service start timed out");
  }
}

// Clears the activation flag however the activation ends, a cancelled one included.
struct ActivationFlag {
  std::atomic<bool>& flag;
  explicit ActivationFlag(std::atomic<bool>& f) : flag(f) { flag.exchange(true); }
  ~ActivationFlag() { flag.exchange(false); }
};

}  // namespace

// Gives the address where the first "mixed" inbound can be reached. That inbound decides alone: if
// its port is missing or out of range the result is empty, and later ones are not tried. The
// waiting code then settles for the service state.
std::optional<tcp::endpoint> readiness_endpoint(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& in : *inbounds) {
    if (!in.is_object()) continue;
    auto type = in.find("type");
    if (type == in.end() || !type->is_string() || type->get_ref<const std::string&>() != "mixed") continue;
    auto port = in.find("listen_port");
    if (port == in.end() || !port->is_number_integer()) return std::nullopt;
    // Unsigned values are compared as such, since a very large one could turn negative when read
    // as signed. 0 and 65535 pass; -1 and 65536 do not.
    if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                   : (port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535))
      return std::nullopt;
    asio::ip::address host = asio::ip::address_v4::loopback();
    if (auto listen = in.find("listen"); listen != in.end() && listen->is_string()) {
      boost::system::error_code ec;
      const auto a = asio::ip::make_address(listen->get_ref<const std::string&>(), ec);
      if (!ec && !a.is_unspecified()) host = a;
    }
    return tcp::endpoint(host, static_cast<std::uint16_t>(port->get<std::int64_t>()));
  }
  return std::nullopt;
}

// Applies the new file and, if that returns an error, the previous one. A successful rollback is
// still reported as an error, because the requested configuration is not in force. Exceptions pass
// straight through without a second apply.
util::Task<util::Status> apply_with_rollback(fs::path previous, fs::path next,
                                             std::function<util::Task<util::Status>(fs::path)> apply) {
  auto first = co_await apply(next);
  if (first) co_return util::Status{};
  auto back = co_await apply(previous);
  if (back) co_return util::error("activation failed: " + first.error() + "; previous configuration restored");
  co_return util::error("activation failed: " + first.error() + "; rollback failed: " + back.error());
}

util::Task<util::Status> wait_tun_service_ready(ActivationContext& ctx, fs::path runtime, const fs::path& engine) {
  const std::string engine_text = path_text(engine);
  const std::string runtime_text = path_text(runtime);
  std::optional<util::Status> restarted;
  try {
    // Captures by reference only (g++ 12 destroys a coroutine lambda's non-trivial captures twice).
    // The restart is not connected to this task's cancellation: a restart that runs goes on to
    // its end, and an abandoned activation ends at its next wait after it.
    restarted = co_await asio::co_spawn(
        ctx.files.runtime.blocking_executor(),
        [&ctx, &engine_text, &runtime_text]() -> util::Task<std::optional<util::Status>> {
          co_return std::optional<util::Status>(ctx.service.restart_tun_service(engine_text, runtime_text));
        },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    // Cancellation must leave as an exception: returned as an error it would look like a failed
    // restart and make apply_with_rollback start another one.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return util::error(e.what());
  } catch (const std::exception& e) {
    co_return util::error(e.what());
  }
  if (!*restarted) co_return *restarted;

  auto config = co_await read_config_file(ctx.files, runtime);
  if (!config) co_return util::error(config.error());
  const auto target = readiness_endpoint(*config);
  co_await util::sleep_for(ctx.timings.settle);
  // The deadline is set after the settle pause, so that pause does not shorten the time allowed
  // for becoming ready.
  co_return co_await wait_tun_reload_ready(ctx, target, Clock::now() + ctx.timings.ready_limit);
}

// The context and the engine path are held by reference across every wait, so the caller must keep
// both alive until the task ends.
util::Task<util::Status> activate_egress_policy(ActivationContext& ctx, ActiveTunConfig active, EgressPolicy policy,
                                                const fs::path& engine) {
  auto source = co_await read_config_file(ctx.files, util::u8path(active.source_path));
  if (!source) co_return util::error(source.error());
  auto patched = patch_config_for_egress(*source, policy);
  if (!patched) co_return util::error(patched.error());

  // When patching yields what is already active, a restart would change nothing, so only the
  // policy in the cache is updated. The source is read afresh above, so an edit made to it since
  // also counts as a difference.
  if (json_strictly_equal(*patched, active.config)) {
    active.policy = policy;
    ctx.engine.config_cache_set(std::move(active));
    co_return util::Status{};
  }

  auto runtime = co_await write_runtime_config(ctx.files, util::u8path(active.source_path), engine, *patched);
  if (!runtime) co_return util::error(runtime.error());
  // The engine may have stopped or started again during the waits above. That counts as success
  // with nothing applied, and the new file goes because nothing refers to it.
  if (ctx.engine.engine_generation() != active.generation) {
    remove_quietly(*runtime);  // the run this belonged to is over
    co_return util::Status{};
  }

  // Raised only after the early returns, so the flag covers the restart and a possible rollback
  // but not the preparation.
  ActivationFlag in_progress(ctx.signals.egress_activation_in_progress());
  auto applied = co_await apply_with_rollback(
      active.runtime_path, *runtime,
      [&ctx, &engine](fs::path p) { return wait_tun_service_ready(ctx, std::move(p), engine); });
  if (!applied) {
    remove_quietly(*runtime);
    co_return applied;
  }
  const fs::path before = active.runtime_path;
  // The cache is switched before the old file is removed, so it does not name a deleted file in
  // between.
  ctx.engine.config_cache_set(
      ActiveTunConfig{*runtime, active.source_path, policy, std::move(*patched), active.generation});
  remove_quietly(before);
  util::log::info(kEgressLogTarget, "[egress] activated policy: {}", policy_text(policy));
  co_return util::Status{};
}

}  // namespace tavrix::core::egress
