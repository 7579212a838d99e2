/*
 * Keeps one logger per target in a mutex-guarded, process-wide registry, so that get can build a
 * logger from the current sinks on first use and set_sinks can later reach the ones already made.
 */
#include "util/log.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace tavrix::util::log {
namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take the string_view as it is, without building a std::string for each
  // lookup.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  // Levels are filtered by the sinks; the logger passes everything down.
  logger->set_level(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
  // Callers may still hold these loggers, so their sink lists are changed in place rather than the
  // loggers replaced.
  for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
}

void stderr_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrix::util::log
