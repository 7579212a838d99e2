// A pinned connect that answers from a script: per attempt kind ("default" for the IPv6 attempt
// without source, "ipv4", or the source address text) an outcome after a delay. Unscripted
// connects fail at once. It counts how many bound attempts (distinct sources) ran at one time.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/egress/probe.hpp"

namespace tavrix::test {

class FakeNativeEgress : public core::egress::NativeEgress {
 public:
  struct Script {
    core::egress::ProbeOutcome outcome = core::egress::ProbeOutcome::Failed;
    std::chrono::milliseconds delay{0};
  };
  std::map<std::string, Script> scripts;

  std::size_t max_bound_at_once() const {
    std::lock_guard lock(mutex_);
    return max_bound_;
  }
  std::size_t connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

  util::Task<core::egress::ProbeOutcome> connect_bound_probe(
      boost::asio::ip::tcp::endpoint target, platform::DefaultEgress,
      std::optional<boost::asio::ip::address> source) override {
    const std::string key = source ? source->to_string() : target.address().is_v4() ? "ipv4" : "default";
    Script script;
    {
      std::lock_guard lock(mutex_);
      ++connects_;
      if (auto it = scripts.find(key); it != scripts.end()) script = it->second;
      if (source && in_flight_[key]++ == 0) {
        ++bound_now_;
        max_bound_ = std::max(max_bound_, bound_now_);
      }
    }
    struct Leave {
      FakeNativeEgress* self;
      std::string key;
      bool bound;
      ~Leave() {
        if (!bound) return;
        std::lock_guard lock(self->mutex_);
        if (--self->in_flight_[key] == 0) --self->bound_now_;
      }
    } leave{this, key, source.has_value()};
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, script.delay);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return script.outcome;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> in_flight_;
  std::size_t bound_now_ = 0;
  std::size_t max_bound_ = 0;
  std::size_t connects_ = 0;
};

}  // namespace tavrix::test
