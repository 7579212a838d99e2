/*
 * Filters log lines by level, formats them for one sink and queues the bare messages for stream
 * readers. configure picks the sink and the line layout; write then drops lines below the
 * configured level, prints and flushes the rest, and last hands each message to the subscribers
 * whose own level admits it. Before the first successful configure, the default options apply and
 * lines go to standard error. Nothing here locks, so calls on one EngineLog must not overlap.
 */
#include "engine_log.hpp"
#include "util/u8path.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavrix::standin {

namespace {

// Bound for each subscriber's queue: with 1024 lines waiting, the next one pushes out the oldest.
constexpr std::size_t kMaxPendingLines = 1024;

std::string_view color_of(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug: return "\x1b[37m";
    case Level::info: return "\x1b[36m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
      {"fatal", Level::fatal}, {"panic", Level::panic}};
  for (const auto& [n, l] : kNames) {
    if (n == name) return l;
  }
  return std::nullopt;
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::fatal: return "FATAL";
    case Level::panic: return "PANIC";
  }
  return "INFO";
}

std::string_view stream_type(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warning";
    default: return "error";
  }
}

// An empty result has two meanings that silent tells apart: true for the name "silent", false for
// an unknown name. An empty name counts as info.
std::optional<Level> parse_stream_level(std::string_view name, bool& silent) {
  silent = false;
  if (name.empty() || name == "info") return Level::info;
  if (name == "debug") return Level::debug;
  if (name == "warning") return Level::warn;
  if (name == "error") return Level::error;
  if (name == "silent") {
    silent = true;
    return std::nullopt;
  }
  return std::nullopt;
}

EngineLog::EngineLog() = default;

EngineLog::~EngineLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool EngineLog::configure(const LogOptions& options, bool color, std::string& error) {
  // The new file is opened before any member changes, so a failed open leaves the previous file,
  // options and colour in use.
  std::FILE* file = nullptr;
  if (!options.disabled && !options.output.empty()) {
#ifdef _WIN32
    file = ::_wfopen(util::u8path(options.output).c_str(), L"a");  // the path is UTF-8
#else
    file = std::fopen(options.output.c_str(), "a");
#endif
    if (file == nullptr) {
      error = fmt::format("open log output {}: {}", options.output, std::strerror(errno));
      return false;
    }
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  options_ = options;
  // A configured output path turns colour off even when the caller asks for it, which keeps escape
  // codes out of the file.
  color_ = color && options.output.empty();
  return true;
}

std::string EngineLog::format_line(Level level, std::string_view message) const {
  std::string label(level_label(level));
  if (color_) label = fmt::format("{}{}\x1b[0m", color_of(level), label);
  if (options_.timestamp) {
    std::time_t now = std::time(nullptr);
    std::tm local = fmt::localtime(now);
    return fmt::format("{:%z %Y-%m-%d %H:%M:%S} {} {}", local, label, message);
  }
  if (!options_.output.empty()) return fmt::format("{} {}", label, message);
  // Whole seconds since this object was built, padded to four digits: 7 seconds gives INFO[0007],
  // and 12345 simply widens the field.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - base_)
                     .count();
  return fmt::format("{}[{:04}] {}", label, seconds, message);
}

void EngineLog::write(Level level, std::string_view message) {
  // This gate also holds for subscribers: with the level at warn, a reader that asked for debug
  // gets nothing below warn, and a disabled log feeds no reader.
  if (options_.disabled || level < options_.level) return;
  std::string line = format_line(level, message);
  line.push_back('\n');
  std::FILE* out = file_ != nullptr ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  for (const auto& sub : subscribers_) {
    if (level < sub->min_level) continue;
    if (sub->pending.size() >= kMaxPendingLines) sub->pending.pop_front();
    sub->pending.emplace_back(level, std::string(message));
    // Runs inside the loop over subscribers_, so the callback must not subscribe or unsubscribe;
    // either could invalidate the iteration.
    if (sub->wake) sub->wake();
  }
}

std::shared_ptr<LogSubscription> EngineLog::subscribe(Level min_level) {
  auto sub = std::make_shared<LogSubscription>();
  sub->min_level = min_level;
  subscribers_.push_back(sub);
  return sub;
}

void EngineLog::unsubscribe(const std::shared_ptr<LogSubscription>& sub) {
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), sub), subscribers_.end());
}

void print_fatal(std::string_view message) {
  std::string line = fmt::format("FATAL[0000] {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrix::standin
