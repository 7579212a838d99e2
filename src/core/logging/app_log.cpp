/*
 * Turns spdlog records into filtered text lines and writes them to a stream and to one size-capped
 * file. Both sinks pass a record through accepts(), let format_line() build the whole line, then
 * write and flush it. The file sink keeps a byte count in size_, measured when the file is opened
 * and raised after each good write, and checks it before writing to decide whether to start over.
 * The mutex of base_sink guards that count and the stream. The sinks are complete before
 * install_app_log() hands them on.
 */
#include "core/logging/app_log.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::logging {
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";  // err and critical
  }
}

std::string_view view(spdlog::string_view_t s) { return {s.data(), s.size()}; }

std::string line_of(const spdlog::details::log_msg& msg) {
  return format_line(msg.time, msg.level, view(msg.logger_name), view(msg.payload));
}

std::string errno_text() { return std::generic_category().message(errno); }

}  // namespace

bool accepts(std::string_view target, spdlog::level::level_enum level) {
  // In spdlog "off" has the highest level value, so the lower bound alone would let it through.
  if (level < spdlog::level::info || level == spdlog::level::off) return false;
  return target.starts_with(kAppTargetPrefix) || target.starts_with(kDeepLinkTargetPrefix);
}

std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message) {
  const std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(when));
  return fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][{}] {}\n", tm, tm, level_text(level), target,
                     message);
}

void StdoutSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!accepts(view(msg.logger_name), msg.level)) return;
  const std::string line = line_of(msg);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void StdoutSink::flush_() { std::fflush(out_); }

SizeLimitedFileSink::SizeLimitedFileSink(std::filesystem::path file, std::uint64_t limit)
    : file_(std::move(file)), limit_(limit) {}

util::Result<std::shared_ptr<SizeLimitedFileSink>> SizeLimitedFileSink::open(
    std::filesystem::path file, std::uint64_t limit) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<SizeLimitedFileSink> sink(new SizeLimitedFileSink(std::move(file), limit));
  std::error_code ec;
  if (sink->file_.has_parent_path()) {
    std::filesystem::create_directories(sink->file_.parent_path(), ec);
    if (ec) {
      return util::error(fmt::format("cannot create log folder {}: {}",
                                     util::path_text(sink->file_.parent_path()), ec.message()));
    }
  }
  if (auto s = sink->open_append(); !s) return util::error(s.error());
  if (sink->size_ >= sink->limit_) {
    if (auto s = sink->recreate(); !s) return util::error(s.error());
  }
  return sink;
}

// Takes the mutex that base_sink already holds around sink_it_, so a call from inside sink_it_
// would deadlock.
std::uint64_t SizeLimitedFileSink::size() {
  std::lock_guard lock(mutex_);
  return size_;
}

util::Status SizeLimitedFileSink::open_append() {
  out_.clear();
  out_.open(file_, std::ios::binary | std::ios::app);
  if (!out_.is_open()) {
    return util::error(fmt::format("cannot open log file {}: {}", util::path_text(file_), errno_text()));
  }
  std::error_code ec;
  // Measured after opening, since append mode creates a missing file and keeps the bytes of an
  // existing one.
  const auto size = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : size;
  return {};
}

// Closes before deleting, since some platforms refuse to remove an open file. A failure leaves the
// sink closed, which sends the next accepted record through open_append() again.
util::Status SizeLimitedFileSink::recreate() {
  out_.close();
  out_.clear();
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return util::error(fmt::format("cannot delete log file {}: {}", util::path_text(file_), ec.message()));
  return open_append();
}

void SizeLimitedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!accepts(view(msg.logger_name), msg.level)) return;
  const std::string line = line_of(msg);
  // A file that could not be (re)opened leaves the sink closed; the next record tries again.
  if (!out_.is_open()) {
    if (!open_append()) return;
    if (size_ >= limit_ && !recreate()) return;
  }
  // Reaching the limit exactly is allowed: with a limit of 200 and 150 bytes present, a 50-byte
  // line is appended and a 51-byte line starts a new file. The size_ > 0 test spares an empty file
  // a needless replacement when one line alone exceeds the limit.
  if (size_ > 0 && size_ + line.size() > limit_) {
    if (!recreate()) return;
  }
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushed before out_ is tested, so that an error in passing on the buffered bytes shows here
  // and the line is not counted.
  out_.flush();
  if (out_) {
    size_ += line.size();
  } else {
    out_.close();  // reopened (and re-measured) by the next record
  }
}

void SizeLimitedFileSink::flush_() {
  if (out_.is_open()) out_.flush();
}

util::Result<std::vector<spdlog::sink_ptr>> make_app_log_sinks(const AppLogOptions& options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (options.to_stdout) sinks.push_back(std::make_shared<StdoutSink>());
  auto file = SizeLimitedFileSink::open(options.log_dir / (options.product_name + ".log"),
                                        options.size_limit);
  if (!file) return util::error(file.error());
  sinks.push_back(std::move(*file));
  return sinks;
}

util::Status install_app_log(const AppLogOptions& options) {
  auto sinks = make_app_log_sinks(options);
  if (!sinks) return util::error(sinks.error());
  util::log::set_sinks(std::move(*sinks));
  return {};
}

}  // namespace tavrix::core::logging
