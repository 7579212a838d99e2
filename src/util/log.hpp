// The one log facility. A record carries a target (the module path of the code that logs, such as
// "velmo_sing_box_lib::engine::common::state_machine"); the application installs its sinks once at
// start-up and every logger, made before or after that, writes to them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace tavrix::util::log {

// The logger for a target; cheap to call repeatedly (loggers are cached by target).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sinks of every logger, existing and future. Before the first call, records go to
// standard error. Call it at start-up, before other threads log.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// Writes `text` and a line break to standard error in one write. Other threads log meanwhile (to
// standard output as well): a line written in pieces reaches a reader of both streams cut apart.
void stderr_line(std::string_view text);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->info(f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->warn(f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->error(f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->debug(f, std::forward<Args>(args)...);
}

}  // namespace tavrix::util::log
