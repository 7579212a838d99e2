/*
 * Races TCP connects over several routes and turns their results into an egress policy or no
 * decision. The public functions wrap run_probe in a strand of its own, where it parses the
 * targets, builds the attempt list and spawns one coroutine per attempt. Attempts and timers talk
 * to it only by putting a Report into the channel in the shared ProbeState, and a single loop
 * reads that channel and decides. Once the loop ends, attempts still running are cancelled and
 * their reports drained before the result is returned.
 */
#include "core/egress/probe.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

namespace tavrix::core::egress {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProbeTargets ProbeTargets::production() {
  return {{"[2606:4700:4700::1111]:443", "[2606:4700:4700::1001]:443"}, {"1.1.1.1:443", "1.0.0.1:443"}};
}

namespace {

// Default is index 0 and bound sources count up from 1, so the largest value cannot collide with a
// real source index.
constexpr std::uint64_t kIpv4AttemptIndex = std::numeric_limits<std::uint64_t>::max();

// Accepts address literals only, as no name is resolved: "[2001:db8::1]:443" yields host
// "2001:db8::1" and port 443. Any malformed part throws std::logic_error carrying `what`.
tcp::endpoint parse_endpoint(const std::string& text, const char* what) {
  boost::system::error_code ec;
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) throw std::logic_error(what);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::logic_error(what);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto address = asio::ip::make_address(host, ec);
  // The order of these tests matters: std::stoul is reached only with one to five digits, so it
  // can neither throw nor overflow. "65535" passes, "65536" is refused by the last test.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    throw std::logic_error(what);
  return {address, static_cast<std::uint16_t>(std::stoul(port))};
}

// One message to the deciding loop. Index and outcome carry meaning only for Kind::Result; timer
// reports fill them with placeholders.
struct Report {
  enum class Kind { Result, Abnormal, Grace, Deadline };
  Kind kind = Kind::Result;
  std::uint64_t index = 0;
  ProbeOutcome outcome = ProbeOutcome::Inconclusive;
};

using Strand = asio::strand<asio::any_io_executor>;

// What the attempts share with the deciding task; everything runs on one strand.
struct ProbeState {
  ProbeState(const Strand& strand, std::size_t report_room, std::size_t permit_count)
      : reports(strand, report_room), permits(strand, permit_count), grace(strand), deadline(strand) {}

  asio::experimental::channel<void(boost::system::error_code, Report)> reports;
  // A counting semaphore: taking a permit puts a token in, returning it takes one out.
  asio::experimental::channel<void(boost::system::error_code)> permits;
  asio::steady_timer grace;
  asio::steady_timer deadline;
  // A deque, because emplace_back leaves earlier signals where they are while running attempts
  // hold slots that point into them.
  std::deque<asio::cancellation_signal> cancels;  // one per attempt, by position
  // An attempt is cancelled at most once and never after it has ended: the handler that
  // co_spawn leaves in the slot must not be reached once its task is gone.
  std::vector<char> ended;
  std::vector<char> cancelled;

  // Can be called repeatedly: the flags skip attempts that have ended or were already told to
  // stop. Cancelling a pending timer wait completes it with an error, so its handler sends no
  // report.
  void cancel_all() {
    for (std::size_t i = 0; i < cancels.size(); ++i) {
      if (ended[i] || cancelled[i]) continue;
      cancelled[i] = 1;
      cancels[i].emit(asio::cancellation_type::terminal);
    }
    grace.cancel();
    deadline.cancel();
  }
};

// Asked by the parallel group after each of the two connects finishes. Only a clean Connected
// cancels the sibling; a failure or an exception lets the other target go on.
struct FirstConnected {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, ProbeOutcome o) const {
    return (!e && o == ProbeOutcome::Connected) ? asio::cancellation_type::terminal
                                                : asio::cancellation_type::none;
  }
};

struct ProbeAttempt {
  std::uint64_t index = 0;
  std::array<tcp::endpoint, 2> targets;
  std::optional<asio::ip::address> source;
  platform::DefaultEgress egress;
};

util::Task<ProbeOutcome> run_probe_attempt(std::shared_ptr<ProbeState> state, ProbeAttempt attempt,
                                           std::shared_ptr<NativeEgress> native) {
  // Returns the permit however the coroutine exits. The pointer stays null until the send below
  // has completed, so an attempt cancelled while still queueing does not take out a token that
  // belongs to another attempt.
  struct Permit {
    ProbeState* state = nullptr;
    ~Permit() {
      if (state != nullptr) state->permits.try_receive([](boost::system::error_code) {});
    }
  } permit;
  // Only bound attempts queue for a permit; the default and IPv4 attempts start connecting however
  // many sources there are.
  if (attempt.source) {
    co_await state->permits.async_send(boost::system::error_code{}, asio::use_awaitable);
    permit.state = state.get();
  }
  auto ex = co_await asio::this_coro::executor;
  // The group completes only when both connects have finished, including one that was cancelled,
  // so neither outlives the attempt.
  auto [order, e1, o1, e2, o2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, native->connect_bound_probe(attempt.targets[0], attempt.egress, attempt.source),
                         asio::deferred),
          asio::co_spawn(ex, native->connect_bound_probe(attempt.targets[1], attempt.egress, attempt.source),
                         asio::deferred))
          .async_wait(FirstConnected{}, asio::use_awaitable);
  (void)order;
  // An exception from a connect is downgraded to Inconclusive here, so it does not end the attempt
  // abnormally and abort the whole probe.
  const ProbeOutcome r1 = e1 ? ProbeOutcome::Inconclusive : o1;
  const ProbeOutcome r2 = e2 ? ProbeOutcome::Inconclusive : o2;
  if (r1 == ProbeOutcome::Connected || r2 == ProbeOutcome::Connected) co_return ProbeOutcome::Connected;
  // Failed needs both targets to fail. Failed with Inconclusive gives Inconclusive, which later
  // rules out the IPv4 fallback.
  if (r1 == ProbeOutcome::Failed && r2 == ProbeOutcome::Failed) co_return ProbeOutcome::Failed;
  co_return ProbeOutcome::Inconclusive;
}

// A bound success takes precedence over the fallback. With no sources `all_failed` keeps its
// initial true, so a failed default and a connected IPv4 attempt are then enough for the fallback.
std::optional<EgressPolicy> decide(const std::optional<std::uint64_t>& best,
                                   const std::vector<ProbeAttempt>& attempts, const std::string& name,
                                   ProbeOutcome default_outcome, ProbeOutcome ipv4_outcome, bool all_failed) {
  if (best) {
    for (const auto& a : attempts) {
      if (a.index == *best && a.source) {
        const auto bytes = a.source->to_v6().to_bytes();
        platform::Ipv6Bytes address{};
        std::copy(bytes.begin(), bytes.end(), address.begin());
        return EgressPolicy::bound_source(name, address);
      }
    }
  }
  if (default_outcome == ProbeOutcome::Failed && ipv4_outcome == ProbeOutcome::Connected && all_failed)
    return EgressPolicy::ipv4_fallback();
  return std::nullopt;
}

// g++ 12 reports a mismatched operator delete for large coroutine frames that use Asio's frame
// allocator (both operator new and delete are Asio's own); the report is wrong.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The whole probe on its own strand. `limit`: the overall time limit, when there is one.
util::Task<std::optional<EgressPolicy>> run_probe(platform::DefaultEgress egress,
                                                  std::shared_ptr<NativeEgress> native,
                                                  std::optional<EgressPolicy> previous, ProbeTargets targets,
                                                  ProbeTimings timings,
                                                  std::optional<std::chrono::milliseconds> limit) {
  // Parsing comes before any spawn, so a malformed target ends the task with an exception while no
  // attempt is running.
  const std::array<tcp::endpoint, 2> v6 = {parse_endpoint(targets.ipv6[0], "static IPv6 target"),
                                           parse_endpoint(targets.ipv6[1], "static IPv6 target")};
  const std::array<tcp::endpoint, 2> v4 = {parse_endpoint(targets.ipv4[0], "static IPv4 target"),
                                           parse_endpoint(targets.ipv4[1], "static IPv4 target")};

  std::vector<platform::Ipv6Bytes> sources = egress.ipv6_sources;
  if (previous && previous->kind == EgressPolicy::Kind::BoundSource && previous->interface == egress.name) {
    // Moving the previous address to the front gives it index 1, the one that wins among successes
    // within the grace period. The partition is stable, so the others keep their order: {A, B, C}
    // with previous C becomes {C, A, B}. An address no longer in the list changes nothing.
    std::stable_partition(sources.begin(), sources.end(),
                          [&](const platform::Ipv6Bytes& a) { return a == previous->address; });
  }

  std::vector<ProbeAttempt> attempts;
  attempts.push_back({0, v6, std::nullopt, egress});
  for (std::size_t i = 0; i < sources.size(); ++i) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(sources[i].begin(), sources[i].end(), b.begin());
    attempts.push_back({i + 1, v6, asio::ip::address(asio::ip::address_v6(b)), egress});
  }
  attempts.push_back({kIpv4AttemptIndex, v4, std::nullopt, egress});

  // This strand sits on top of the task's executor, itself a strand through on_own_strand, so
  // attempt handlers and the loop below never run at the same time and ProbeState needs no lock.
  const Strand strand(co_await asio::this_coro::executor);
  // Each attempt reports once and each of the two timers at most once, so attempts plus four
  // always leaves room and no try_send finds the channel full. At least one permit is kept, since
  // with none a bound attempt would wait forever.
  auto state = std::make_shared<ProbeState>(strand, attempts.size() + 4,
                                            std::max<std::size_t>(timings.max_bound_probes, 1));
  // However this task ends (a decision, the limit, its caller's cancellation), the attempts
  // still running are cancelled.
  struct CancelAll {
    std::shared_ptr<ProbeState> state;
    ~CancelAll() { state->cancel_all(); }
  } cancel_all{state};

  // Both flag vectors need their full size before the first spawn, because completion handlers and
  // cancel_all index them by position. Position is the place in `attempts`; it differs from the
  // report index for the IPv4 attempt, which is last.
  state->ended.assign(attempts.size(), 0);
  state->cancelled.assign(attempts.size(), 0);
  for (std::size_t position = 0; position < attempts.size(); ++position) {
    const auto& a = attempts[position];
    auto& signal = state->cancels.emplace_back();
    const std::uint64_t index = a.index;
    asio::co_spawn(strand, run_probe_attempt(state, a, native),
                   asio::bind_cancellation_slot(
                       signal.slot(), [state, index, position](std::exception_ptr e, ProbeOutcome outcome) {
                         // Marked before the report goes out, so cancel_all no longer touches this
                         // attempt's slot once its end is known.
                         state->ended[position] = 1;
                         // When the attempt threw, `outcome` is just a value-initialised
                         // ProbeOutcome, which equals Connected. The kind must therefore be
                         // checked before the outcome is used.
                         Report r{e ? Report::Kind::Abnormal : Report::Kind::Result, index, outcome};
                         state->reports.try_send(boost::system::error_code{}, r);
                       }));
  }
  if (limit) {
    state->deadline.expires_after(*limit);
    state->deadline.async_wait([state](boost::system::error_code ec) {
      if (!ec) state->reports.try_send(boost::system::error_code{}, Report{Report::Kind::Deadline, 0, {}});
    });
  }

  ProbeOutcome default_outcome = ProbeOutcome::Inconclusive;
  ProbeOutcome ipv4_outcome = ProbeOutcome::Inconclusive;
  bool all_failed = true;
  std::optional<std::uint64_t> best;
  std::size_t running = attempts.size();
  std::optional<EgressPolicy> result;

  for (bool done = false; !done;) {
    const Report r = co_await state->reports.async_receive(asio::use_awaitable);
    switch (r.kind) {
      case Report::Kind::Deadline:
      case Report::Kind::Abnormal:
        // An abnormal end also means one attempt fewer, while a deadline does not. Without this
        // decrement the drain loop at the end would wait for a report that never comes.
        if (r.kind == Report::Kind::Abnormal) --running;
        result.reset();
        done = true;
        continue;
      case Report::Kind::Grace:
        result = decide(best, attempts, egress.name, default_outcome, ipv4_outcome, all_failed);
        done = true;
        continue;
      case Report::Kind::Result:
        break;
    }
    --running;
    if (r.index == 0) {
      default_outcome = r.outcome;
      // Wins even while a bound success is waiting out its grace period. The break is outside the
      // switch and so leaves the for loop.
      if (r.outcome == ProbeOutcome::Connected) {
        result = EgressPolicy::system_default();
        break;
      }
    } else if (r.index == kIpv4AttemptIndex) {
      ipv4_outcome = r.outcome;
    } else {
      // Inconclusive clears the flag as well as Connected: the fallback needs proof that every
      // source failed.
      if (r.outcome != ProbeOutcome::Failed) all_failed = false;
      if (r.outcome == ProbeOutcome::Connected) {
        // The first bound success alone starts the timer; a later one with a lower index replaces
        // `best` without extending the wait.
        if (!best) {
          best = r.index;
          state->grace.expires_after(timings.success_grace);
          state->grace.async_wait([state](boost::system::error_code ec) {
            if (!ec) state->reports.try_send(boost::system::error_code{}, Report{Report::Kind::Grace, 0, {}});
          });
        } else if (r.index < *best) {
          best = r.index;
        }
      }
    }
    // With no attempt left nothing can change the choice, so the decision is made without waiting
    // for the grace timer.
    if (running == 0) {
      result = decide(best, attempts, egress.name, default_outcome, ipv4_outcome, all_failed);
      done = true;
    }
  }

  // Cancel what still runs and wait until every attempt has ended, so that no socket of this
  // probe outlives its result.
  state->cancel_all();
  // Grace or Deadline reports may still be queued here and are skipped; only reports that end an
  // attempt count.
  while (running > 0) {
    const Report r = co_await state->reports.async_receive(asio::use_awaitable);
    if (r.kind == Report::Kind::Result || r.kind == Report::Kind::Abnormal) --running;
  }
  co_return result;
}

#pragma GCC diagnostic pop

// Starts the task on a new strand over the caller's executor and resumes the caller on its own
// executor with the result or exception.
util::Task<std::optional<EgressPolicy>> on_own_strand(util::Task<std::optional<EgressPolicy>> task) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: run_probe takes its parameters by value, so the referenced arguments are
// copied during this call and may be temporaries, such as the default timings.
util::Task<std::optional<EgressPolicy>> probe_egress(platform::DefaultEgress egress,
                                                     std::shared_ptr<NativeEgress> native,
                                                     const std::optional<EgressPolicy>& previous,
                                                     const ProbeTargets& targets, const ProbeTimings& timings) {
  return on_own_strand(run_probe(std::move(egress), std::move(native), previous, targets, timings, timings.overall));
}

// No deadline timer is armed, so the end depends on the attempts finishing or on the grace timer.
util::Task<std::optional<EgressPolicy>> probe_egress_targets(platform::DefaultEgress egress,
                                                             std::shared_ptr<NativeEgress> native,
                                                             const std::optional<EgressPolicy>& previous,
                                                             const ProbeTargets& targets,
                                                             const ProbeTimings& timings) {
  return on_own_strand(run_probe(std::move(egress), std::move(native), previous, targets, timings, std::nullopt));
}

}  // namespace tavrix::core::egress
