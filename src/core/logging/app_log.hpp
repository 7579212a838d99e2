// The application log: which records are kept, how a line looks, and the file with its size rule.
//
// install_app_log() builds the two sinks (standard output and `<log_dir>/<product>.log`) and hands
// them to util::log::set_sinks, so every logger of the process writes through them. Call it once
// at start-up, before other threads log.
//
// Rules:
//  - a record passes only when its target begins with "velmo_sing_box_lib" or with the deep-link
//    plugin's target prefix, and its level is info or above;
//  - a line is "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n" in local time, LEVEL one of
//    ERROR, WARN, INFO, DEBUG, TRACE;
//  - the file is opened for appending; one that already holds the size limit or more is replaced
//    by an empty one; before a write that would take a non-empty file past the limit the file is
//    deleted and created anew and the line becomes its first line. No older copy is kept.
//
// Both sinks are thread-safe (spdlog's base_sink with a mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "util/result.hpp"

namespace tavrix::core::logging {

inline constexpr std::uint64_t kLogSizeLimit = 52'428'800;  // 50 MiB
inline constexpr std::string_view kAppTargetPrefix = "velmo_sing_box_lib";
inline constexpr std::string_view kDeepLinkTargetPrefix = "tavrix_plugin_deep_link";

// True when a record of this target and level belongs in the application log.
bool accepts(std::string_view target, spdlog::level::level_enum level);

// One finished line, line feed included. `when` is shown in local time.
std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message);

// Writes accepted records to standard output.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(std::FILE* out = stdout) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* out_;
};

// Writes accepted records to one file under the size rule above.
class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating its folders) or replaces the file. Fails with the file system's reason.
  static util::Result<std::shared_ptr<SizeLimitedFileSink>> open(std::filesystem::path file,
                                                                 std::uint64_t limit = kLogSizeLimit);

  // The bytes the sink believes the file holds (for tests and diagnostics).
  std::uint64_t size();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  SizeLimitedFileSink(std::filesystem::path file, std::uint64_t limit);
  util::Status open_append();
  util::Status recreate();

  std::filesystem::path file_;
  std::uint64_t limit_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

struct AppLogOptions {
  std::filesystem::path log_dir;   // created with its parents when missing
  std::string product_name;        // the file is product_name + ".log"
  std::uint64_t size_limit = kLogSizeLimit;
  bool to_stdout = true;
};

// Builds the sinks of the application log without installing them.
util::Result<std::vector<spdlog::sink_ptr>> make_app_log_sinks(const AppLogOptions& options);

// Builds the sinks and installs them for every logger. An error (the log folder or the file
// cannot be created) leaves the previous sinks in place.
util::Status install_app_log(const AppLogOptions& options);

}  // namespace tavrix::core::logging
