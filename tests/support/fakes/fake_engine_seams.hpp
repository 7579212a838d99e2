// Engine control as egress management sees it, in memory: the engine lock, a generation the test
// moves, the recorded TUN configuration, the process record's mode, and a TUN service whose
// state after a restart is scripted per runtime file name.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/egress/engine_seams.hpp"

namespace tavrix::test {

class FakeEngineSeams : public core::egress::EngineSeams {
 public:
  explicit FakeEngineSeams(util::asio::any_io_executor ex) : lock_(std::move(ex)) {}

  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> tun_mode_running{true};
  std::atomic<int> cache_sets{0};

  util::AsyncMutex& engine_lock() override { return lock_; }
  std::uint64_t engine_generation() const override { return generation.load(); }
  std::optional<core::egress::ActiveTunConfig> config_cache_get() override {
    std::lock_guard l(mutex_);
    return record_;
  }
  void config_cache_set(core::egress::ActiveTunConfig c) override {
    std::lock_guard l(mutex_);
    record_ = std::move(c);
    ++cache_sets;
  }
  void clear_record() {
    std::lock_guard l(mutex_);
    record_.reset();
  }
  bool engine_in_tun_mode_and_not_stopping() override { return tun_mode_running.load(); }

 private:
  util::AsyncMutex lock_;
  std::mutex mutex_;
  std::optional<core::egress::ActiveTunConfig> record_;
};

class FakeTunService : public core::egress::TunServiceControl {
 public:
  using State = core::egress::ServiceState;
  // By the file name of the runtime configuration a restart was given ("*" for any other name):
  // the state it then shows (Running when unlisted), or a restart error.
  std::map<std::string, State> state_after;
  std::map<std::string, std::string> restart_error;
  std::function<void()> on_restart;  // runs inside each restart

  State query_service_state() override {
    std::lock_guard l(mutex_);
    return state_;
  }
  util::Status restart_tun_service(const std::string& engine, const std::string& runtime) override {
    if (on_restart) on_restart();
    std::lock_guard l(mutex_);
    const std::string name = std::filesystem::path(runtime).filename().string();
    restarts.push_back(name);
    engines.push_back(engine);
    auto e = restart_error.find(name);
    if (e == restart_error.end()) e = restart_error.find("*");
    if (e != restart_error.end()) return util::error(e->second);
    auto it = state_after.find(name);
    if (it == state_after.end()) it = state_after.find("*");
    state_ = it == state_after.end() ? State::Running : it->second;
    return {};
  }
  std::vector<std::string> restarts;  // file names, in order
  std::vector<std::string> engines;

 private:
  std::mutex mutex_;
  State state_ = State::Running;
};

}  // namespace tavrix::test
