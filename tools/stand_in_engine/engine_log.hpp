// The engine's own log: the line format of the engine's console output, the level filter of the
// configuration's `log` object, and the subscribers of the control interface's log stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::standin {

enum class Level { trace = 0, debug, info, warn, error, fatal, panic };

std::optional<Level> parse_level(std::string_view name);
// Upper-case name as the console line shows it ("INFO", "WARN", ...).
std::string_view level_label(Level level);
// The `type` of a log-stream entry ("debug", "info", "warning", "error").
std::string_view stream_type(Level level);
// Level named by the log stream's `level` query value; "silent" gives none.
std::optional<Level> parse_stream_level(std::string_view name, bool& silent);

struct LogOptions {
  bool disabled = false;
  Level level = Level::info;
  bool timestamp = false;
  std::string output;  // empty: standard error
};

// One reader of the log stream. Lines are queued until the reader takes them; a reader that
// falls far behind loses its oldest lines.
struct LogSubscription {
  Level min_level = Level::info;
  std::deque<std::pair<Level, std::string>> pending;
  std::function<void()> wake;  // called after a line was queued
};

class EngineLog {
 public:
  EngineLog();
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Applies the configuration's options. Fails with a text when the output file cannot be opened.
  bool configure(const LogOptions& options, bool color, std::string& error);

  void write(Level level, std::string_view message);
  void trace(std::string_view m) { write(Level::trace, m); }
  void debug(std::string_view m) { write(Level::debug, m); }
  void info(std::string_view m) { write(Level::info, m); }
  void warn(std::string_view m) { write(Level::warn, m); }
  void error(std::string_view m) { write(Level::error, m); }

  std::shared_ptr<LogSubscription> subscribe(Level min_level);
  void unsubscribe(const std::shared_ptr<LogSubscription>& sub);

  Level level() const { return options_.level; }

  // The console line for a message, as `write` prints it (without the line feed).
  std::string format_line(Level level, std::string_view message) const;

 private:
  LogOptions options_;
  bool color_ = false;
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<LogSubscription>> subscribers_;
};

// Prints a fatal line to standard error in the start-up format, whatever the configuration says.
void print_fatal(std::string_view message);

}  // namespace tavrix::standin
