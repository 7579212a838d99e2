// The engine's own log files and the housekeeping of the log folder.
//
// Every engine started on a day writes its output into "sing-box-YYYY-MM-DD.log" (local date) in
// the application's log folder. When a child-process engine starts, the folder is tidied: files of
// that naming (".log" or ".log.gz") last written more than 7 days ago are deleted, and finished
// days' files larger than 10 MiB are replaced by a gzip copy. prune_app_logs deletes old copies of
// the application log ("Tavrix_*.log") the same way; the current Tavrix.log is never touched.
//
// All of this blocks (file I/O, compression): run it on a blocking-task thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrix::core::engine {

inline constexpr std::string_view kEngineLogTarget = "velmo_sing_box_lib::core::log";
inline constexpr std::uintmax_t kEngineLogCompressAbove = 10'485'760;
inline constexpr std::chrono::seconds kLogMaxAge{604'800};

// "2025-03-09" in the computer's local time zone.
std::string local_date(std::chrono::system_clock::time_point when);
// "sing-box-2025-03-09.log"
std::string engine_log_file_name(std::chrono::system_clock::time_point when);

// Deletes old engine log files and compresses large ones of earlier days (see above). Failures
// leave files in place.
void housekeep_engine_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// gzip (level 6) of `from` into `to`; answers false on any failure (a partial `to` is removed).
bool gzip_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes "Tavrix_*.log" files last written more than 7 days ago.
void prune_app_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// One day's engine log file, open for appending. Each line is written with one unbuffered write
// followed by a line feed; write errors are ignored. Safe to use from several threads.
class EngineLogFile {
 public:
  EngineLogFile(const EngineLogFile&) = delete;
  EngineLogFile& operator=(const EngineLogFile&) = delete;

  // Creates the folder when missing, tidies it and opens today's file. Answers null (after
  // logging why) when the folder cannot be made or the file cannot be opened.
  static std::shared_ptr<EngineLogFile> prepare(const std::filesystem::path& dir,
                                                std::chrono::system_clock::time_point now);

  void write_line(std::string_view text);
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit EngineLogFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::mutex mu_;
  std::ofstream out_;
  std::filesystem::path path_;
};

}  // namespace tavrix::core::engine
