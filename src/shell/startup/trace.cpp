/*
 * Collects entries in one process-wide record under a mutex and writes them out as text. enable()
 * stores the file before it raises the flag that mark(), call() and write() test first, so a
 * disabled trace costs them one atomic read.
 */
#include "shell/startup/trace.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavrix::shell::trace {
namespace {

struct Entry {
  std::int64_t ns;
  char kind;
  std::string name;
};

struct Record {
  std::mutex mu;
  std::filesystem::path file;
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> marked;
};

Record& record() {
  static Record r;
  return r;
}

}  // namespace

namespace detail {
std::atomic<bool> enabled{false};

void add(char kind, std::string_view name) {
  // The clock is read before the lock, so a wait for the mutex does not shift the time; entries of
  // different threads can therefore be stored slightly out of time order.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  auto& r = record();
  std::lock_guard lock(r.mu);
  if (kind == 'm') {
    if (r.marked.contains(name)) return;
    r.marked.emplace(name);
  }
  r.entries.push_back({static_cast<std::int64_t>(ns), kind, std::string(name)});
}
}  // namespace detail

void enable(const std::filesystem::path& file) {
  auto& r = record();
  {
    std::lock_guard lock(r.mu);
    r.file = file;
    // Room for 4096 entries up front keeps reallocations out of the times being measured until
    // that many are stored.
    r.entries.reserve(4096);
  }
  detail::enabled.store(true);
}

void write() {
  if (!on()) return;
  auto& r = record();
  std::lock_guard lock(r.mu);
  std::ofstream out(r.file, std::ios::trunc);
  for (const auto& e : r.entries) out << e.ns << (e.kind == 'm' ? " mark " : " call ") << e.name << '\n';
}

}  // namespace tavrix::shell::trace
