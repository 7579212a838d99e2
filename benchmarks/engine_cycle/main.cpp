// Start/stop cycles of the engine as a child process (the stand-in engine beside this program),
// with the production waits. Prints, over the cycles: start call to running, the engine's control
// port opening to running, and stop call to idle (median and max); then the CPU time of this
// process while one engine runs idle for 10 s.
//
//   engine_cycle_benchmark [cycles=20] [idle_seconds=10]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app/app.hpp"
#include "core/engine/engine_commands.hpp"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Remembers when the engine state last changed to each kind.
class StateTimes : public core::EventSink {
 public:
  // Stamps the state on arrival, under the lock, so the time kept is that of the event and not of
  // the moment a waiter woke. A repeated kind overwrites its earlier time; other events are
  // ignored.
  std::string emit(std::string_view event, const Json& payload) override {
    if (event == "engine-state") {
      std::lock_guard lock(mu_);
      last_[payload.value("kind", "")] = Clock::now();
      cv_.notify_all();
    }
    return {};
  }
  // The target is dropped: a state change counts the same whether it was addressed to one receiver
  // or sent to all.
  std::string emit_to(std::string_view, std::string_view event, const Json& payload) override {
    return emit(event, payload);
  }
  void clear() {
    std::lock_guard lock(mu_);
    last_.clear();
  }
  // Returns the stamp of this kind, at once if the event came before the call, because the
  // predicate is checked before sleeping; nothing once the patience runs out. Stamps stay until
  // clear(), so a caller that wants a fresh one must clear before it triggers the change.
  std::optional<Clock::time_point> wait(const std::string& kind, std::chrono::seconds patience = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, patience, [&] { return last_.count(kind) > 0; })) return std::nullopt;
    return last_[kind];
  }

 private:
  // Guards last_, which emit() writes while wait() sleeps on another thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> last_;
};

// Port 0 lets the kernel pick an unused loopback port. The acceptor closes on return, which frees
// the number for the engine to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Runs a coroutine from ordinary code: it is spawned on the runtime and its result comes back
// through the promise while the caller blocks. The lambda refers to the task and the promise in
// this frame, which get() keeps alive until the value is set.
template <class T>
T run(util::Runtime& rt, util::Task<T> task) {
  std::promise<T> answer;
  util::asio::co_spawn(
      rt.executor(), [&]() -> util::Task<void> { answer.set_value(co_await std::move(task)); },
      util::asio::detached);
  return answer.get_future().get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  // back() and the median need at least one sample; the list is empty with 0 cycles, for example.
  if (v.empty()) {
    fmt::print("{:<34} no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  // An odd count takes the middle sample, an even one the mean of the middle two: 10, 20, 30, 40
  // gives (v[1] + v[2]) / 2 = 25.
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  fmt::print("{:<34} median {:8.2f} ms   max {:8.2f} ms   ({} cycles)\n", what, median, v.back(), v.size());
}

// User plus system time over the threads of this process. RUSAGE_SELF leaves out child processes,
// so the engine's own CPU time is not in the figure.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const auto exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  const auto work = std::filesystem::temp_directory_path() /
                    fmt::format("tavrix-engine-cycle-{}", std::random_device{}());
  std::filesystem::create_directories(work / "config");

  util::Runtime rt(4, 4);
  StateTimes events;
  core::ProductConfig product;
  core::AppPaths paths;
  paths.config_dir = work / "config";
  paths.data_dir = work / "data";
  paths.log_dir = work / "logs";
  paths.exe_dir = exe_dir;
  core::App app(product, rt, events, paths, nullptr);
  core::engine::EngineSettings settings;  // production waits
  settings.control_port = free_port();    // never the user's 9191
  core::engine::EngineControl control(app, settings);

  const auto proxy_port = free_port();
  const auto config = (work / "config" / "config.json").string();
  const auto opened_file = work / "control-open";
  Json doc = {
      {"log", {{"level", "warn"}}},
      {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", proxy_port}}})},
      {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"experimental",
       {{"clash_api", {{"external_controller", fmt::format("127.0.0.1:{}", settings.control_port)}, {"secret", "bench"}}}}},
      {"x_stand_in", {{"report_control_open", opened_file.string()}}},
  };
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first start.
  std::ofstream(config) << doc.dump(2);

  std::vector<double> start_to_running, open_to_running, stop_to_idle;
  for (int i = 0; i < cycles; ++i) {
    // Without this, wait("running") would return the stamp of the previous cycle at once.
    events.clear();
    // Likewise, a report left by the previous cycle would be read as this one's.
    std::filesystem::remove(opened_file);
    const auto t0 = Clock::now();
    std::string path = config;
    auto started = run(rt, control.commands().start(std::move(path), core::ProxyMode::ManualProxy));
    if (!started) {
      fmt::print(stderr, "start failed: {}\n", started.error());
      return 1;
    }
    auto running = events.wait("running");
    if (!running) {
      fmt::print(stderr, "the engine did not reach running\n");
      return 1;
    }
    start_to_running.push_back(ms(*running - t0));
    long long opened_ns = 0;
    // A missing or unreadable report fails the extraction and the sample is skipped, so this list
    // can be shorter than the other two.
    if (std::ifstream(opened_file) >> opened_ns) {
      // The stand-in reports CLOCK_MONOTONIC, which is what steady_clock reads here.
      const Clock::time_point opened{std::chrono::nanoseconds(opened_ns)};
      open_to_running.push_back(ms(*running - opened));
    }
    const auto s0 = Clock::now();
    (void)run(rt, control.commands().stop());
    auto idle = events.wait("idle");
    // If no idle event came within the wait, the time up to now is recorded, so a timeout shows up
    // as a maximum of 60 s or more.
    stop_to_idle.push_back(ms((idle ? *idle : Clock::now()) - s0));
  }

  fmt::print("engine start/stop cycles with production waits (settle {} ms, probe pause {} ms, kill wait {} ms)\n",
             settings.settle_local.count(), settings.readiness_retry_interval.count(), settings.stop_kill_wait.count());
  report("start call -> running", start_to_running);
  report("control port open -> running", open_to_running);
  report("stop call -> idle", stop_to_idle);

  // One engine running idle.
  events.clear();
  std::string path = config;
  if (auto started = run(rt, control.commands().start(std::move(path), core::ProxyMode::ManualProxy)); !started) {
    fmt::print(stderr, "start failed: {}\n", started.error());
    return 1;
  }
  if (!events.wait("running")) return 1;
  // Read only after the engine is running, so the work of starting it is left out.
  const double cpu0 = cpu_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = cpu_seconds() - cpu0;
  // The sleep can overrun, so the share is taken of the measured time: 0.02 s of CPU over 10.0 s
  // is 0.2 %.
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  fmt::print("{:<34} {:.4f} s CPU over {:.1f} s = {:.3f} % of one core\n", "app CPU while the engine idles", cpu,
             wall, 100.0 * cpu / wall);
  (void)run(rt, control.commands().stop());
  rt.stop();
  // With an error code, a folder that cannot be removed does not throw at the end of a finished
  // run.
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
