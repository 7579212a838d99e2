// Captures the records of the log facility while it lives (and restores standard error after).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/log.hpp"

namespace tavrix::test {

// Collects log records in memory so that a test can check what was logged. Constructing the
// capture passes its own sink to the log facility as the sole sink; each message reaching that
// sink is copied into a record, and the queries return copies of the list. Destruction passes on a
// new standard error sink, whatever was set before.
struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { util::log::set_sinks({sink_}); }
  ~LogCapture() { util::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const { return sink_->records(); }

  // Records of that target whose message starts with `prefix`.
  std::vector<LogRecord> matching(std::string_view target, std::string_view prefix) const {
    std::vector<LogRecord> out;
    for (auto& r : records())
      if (r.target == target && std::string_view(r.message).substr(0, prefix.size()) == prefix)
        out.push_back(r);
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> records() {
      // This is the base sink's own mutex, which spdlog already holds when it calls sink_it_, so a
      // copy is never taken halfway through an append.
      std::lock_guard lock(mutex_);
      return records_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The message only views its name and text for the duration of the call, so both are copied.
      records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogRecord> records_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavrix::test
