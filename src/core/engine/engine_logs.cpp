/*
 * Names, tidies, compresses and writes the engine's dated log files. EngineLogFile::prepare ties
 * it together: it makes the folder, runs housekeep_engine_logs on it and then opens the file named
 * after the same moment, so deleting and compressing are over before the first line is written.
 * Housekeeping hands large files to gzip_file and removes an original only after that has
 * succeeded. An entry whose time or size cannot be read is passed over, so that the rest still get
 * their turn.
 */
#include "core/engine/engine_logs.hpp"

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <zlib.h>

#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kCopyBuffer = 8192;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Without the size check the subtraction would wrap round for a short name and substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
}

}  // namespace

std::string local_date(std::chrono::system_clock::time_point when) {
  const std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(when));
  return fmt::format("{:%Y-%m-%d}", tm);
}

std::string engine_log_file_name(std::chrono::system_clock::time_point when) {
  return fmt::format("sing-box-{}.log", local_date(when));
}

bool gzip_file(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return false;

  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16 /* gzip wrapper */, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::array<char, kCopyBuffer> ibuf{};
  std::array<char, kCopyBuffer> obuf{};
  bool ok = true;
  int flush = Z_NO_FLUSH;
  do {
    in.read(ibuf.data(), ibuf.size());
    // A short last read also sets failbit, so only badbit is taken as a read error.
    if (in.bad()) {
      ok = false;
      break;
    }
    z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    z.avail_in = static_cast<uInt>(in.gcount());
    // A 20000-byte file is read as 8192, 8192 and 3616 bytes, the last with Z_FINISH. One of
    // exactly 16384 bytes needs a third, empty read to meet the end, and that read finishes the
    // stream.
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more is pending, so deflate is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf.data());
      z.avail_out = static_cast<uInt>(obuf.size());
      // Z_BUF_ERROR is no failure: it comes when the previous call filled the buffer with the very
      // last bytes.
      if (deflate(&z, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      out.write(obuf.data(), static_cast<std::streamsize>(obuf.size() - z.avail_out));
      if (!out) ok = false;
    } while (ok && z.avail_out == 0);
  } while (ok && flush != Z_FINISH);
  deflateEnd(&z);
  // Closed before the check, because the last buffered bytes may fail to be written only now.
  out.close();
  if (!ok || out.fail()) {
    std::error_code ec;
    fs::remove(to, ec);
    return false;
  }
  return true;
}

void housekeep_engine_logs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - kLogMaxAge;
  const auto today = local_date(now);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const auto name = util::path_text(entry.path().filename());
    const bool plain = ends_with(name, ".log");
    if (!starts_with(name, "sing-box-") || !(plain || ends_with(name, ".log.gz"))) continue;
    std::error_code tec;
    auto written = entry.last_write_time(tec);
    if (tec) continue;
    // Age goes by the last write and not by the date in the name; a file written exactly at the
    // cutoff stays.
    if (to_system(written) < cutoff) {
      std::error_code rec;
      if (fs::remove(entry.path(), rec) && !rec) {
        util::log::info(kEngineLogTarget, "Removed old sing-box log: {}", name);
      }
      continue;
    }
    // Today's file may still be appended to, by this start or another engine of the same day, so
    // it is left whatever its size.
    if (!plain || name.find(today) != std::string::npos) continue;
    std::error_code sec;
    auto size = fs::file_size(entry.path(), sec);
    if (sec || size <= kEngineLogCompressAbove) continue;
    auto target = entry.path();
    target += ".gz";
    if (!gzip_file(entry.path(), target)) continue;
    std::error_code rec;
    if (!fs::remove(entry.path(), rec) || rec) continue;
    util::log::info(kEngineLogTarget, "Compressed sing-box log to: {}", util::path_text(target));
  }
}

void prune_app_logs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return;
  const auto cutoff = now - kLogMaxAge;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const auto name = util::path_text(entry.path().filename());
    if (!starts_with(name, "Tavrix_") || !ends_with(name, ".log")) continue;
    std::error_code tec;
    auto written = entry.last_write_time(tec);
    if (tec || to_system(written) >= cutoff) continue;
    std::error_code rec;
    if (fs::remove(entry.path(), rec) && !rec) {
      util::log::info(kEngineLogTarget, "Removed old Tavrix log: {}", name);
    } else {
      util::log::warn(kEngineLogTarget, "Failed to remove old Tavrix log {}: {}", name, rec.message());
    }
  }
}

std::shared_ptr<EngineLogFile> EngineLogFile::prepare(const fs::path& dir,
                                                      std::chrono::system_clock::time_point now) {
  if (dir.empty()) return nullptr;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    util::log::warn("velmo_sing_box_lib::core::monitor", "[sing-box] prepare log dir failed: {}", ec.message());
    return nullptr;
  }
  housekeep_engine_logs(dir, now);
  auto path = dir / util::u8path(engine_log_file_name(now));
  // make_shared cannot reach the private constructor.
  auto file = std::shared_ptr<EngineLogFile>(new EngineLogFile(path));
  // Unbuffered: every line reaches the file with its own write.
  file->out_.rdbuf()->pubsetbuf(nullptr, 0);
  // Cleared so that an older error is not reported as the reason; EIO stands in when open sets
  // none.
  errno = 0;
  file->out_.open(path, std::ios::binary | std::ios::app);
  if (!file->out_) {
    util::log::error("velmo_sing_box_lib::core::monitor", "Failed to open {}: {}", util::path_text(path),
                     std::generic_category().message(errno != 0 ? errno : EIO));
    return nullptr;
  }
  return file;
}

void EngineLogFile::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // The line is already complete with its line feed, so the lock covers just one write and lines
  // of several threads cannot mix.
  std::lock_guard lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.clear();  // a failed write loses the line and nothing else
}

}  // namespace tavrix::core::engine
