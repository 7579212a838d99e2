// A record of the start-up's milestones and of the pages' bridge calls, for the footprint
// benchmark: off unless switched on (development builds, by an environment variable), and then a
// clock read and an append per entry. Times are CLOCK_MONOTONIC nanoseconds (steady_clock), the
// clock the benchmark and its screen watcher read too. The record is written once, at exit.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

namespace tavrix::shell::trace {

namespace detail {
extern std::atomic<bool> enabled;
void add(char kind, std::string_view name);
}  // namespace detail

// From now on entries are kept, and written to `file` by write().
void enable(const std::filesystem::path& file);
inline bool on() { return detail::enabled.load(std::memory_order_relaxed); }

// A milestone of the start ("event loop running", "page requested", ...); the first of a name counts.
inline void mark(std::string_view what) {
  if (on()) detail::add('m', what);
}
// One call of a page (its command name).
inline void call(std::string_view command) {
  if (on()) detail::add('c', command);
}

// Writes the record: one line per entry, "<ns> mark|call <name>". Nothing when off.
void write();

}  // namespace tavrix::shell::trace
