// Records every log line of the process while alive (one per test process under ctest), with the
// lookups the network tests use; also echoes to standard error.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/log.hpp"

namespace tavrix::test {

// Keeps a copy of each log line that reaches its sink, while a second sink still prints to
// standard error. Logging threads append under the sink's own lines mutex, and every lookup first
// copies the whole list under that mutex and then searches the copy, so a slow search does not
// hold up logging. Destruction leaves standard error as the sole sink.
struct NetLogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class NetLogCapture {
 public:
  NetLogCapture() : sink_(std::make_shared<Sink>()) {
    util::log::set_sinks({sink_, std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  ~NetLogCapture() { util::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }

  std::vector<NetLogLine> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // Lines whose text starts with `prefix`.
  std::vector<NetLogLine> starting_with(const std::string& prefix) const {
    std::vector<NetLogLine> out;
    for (auto& l : lines()) {
      // Searching backwards from position 0 can match only at the start, so the rest of the text
      // is not scanned. An empty prefix matches every line.
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  bool any_containing(const std::string& part) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const NetLogLine& l) { return l.text.find(part) != std::string::npos; });
  }
  std::string dump() const {
    std::string out;
    for (auto& l : lines()) out += l.target + " | " + l.text + "\n";
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mu;
    std::vector<NetLogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // spdlog already holds the base sink's mutex here; this second one is what readers take.
      std::lock_guard lock(lines_mu);
      lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavrix::test
