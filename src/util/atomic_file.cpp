/*
 * Creates folders, writes and reads whole files, and reports failures as error texts that name the
 * path. A replacement runs in a fixed order: make the folder, fill a fresh temporary, rename it;
 * if filling or renaming fails, the temporary is removed and the error returned. On POSIX the mode
 * goes to the call that creates the entry instead of being set afterwards, so the entry never
 * exists with wider rights.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/u8path.hpp"

namespace tavrix::util {
namespace fs = std::filesystem;

namespace {

// Each thread seeds its own generator once, so concurrent writers need no lock here. The value is
// padded to 16 hex digits: 255 gives 00000000000000ff.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

std::string errno_text(int e) { return std::generic_category().message(e); }

#ifndef _WIN32
mode_t file_mode(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0666; }
mode_t folder_mode(FileAccess access) { return access == FileAccess::OwnerOnly ? 0700 : 0777; }

// Writes everything to a new file of that mode; the file is flushed to disk before it is closed.
Status write_new_file(const fs::path& file, std::string_view content, FileAccess access) {
  // O_EXCL refuses a name that exists already, even a symbolic link, so nothing is written through
  // an old entry.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode(access));
  if (fd < 0) return error(fmt::format("cannot write {}: {}", util::path_text(file), errno_text(errno)));
  const char* p = content.data();
  std::size_t left = content.size();
  int failed = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, p moves by 4 and 6 remain.
  // EINTR leaves failed at 0, so the same bytes are tried again; empty content skips the loop.
  while (left > 0 && failed == 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) failed = errno;
      continue;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Durable before the rename makes it visible (a file system without fsync says EINVAL).
  if (failed == 0 && ::fsync(fd) != 0 && errno != EINVAL) failed = errno;
  // Runs after a failed write too, or the descriptor would leak; the earlier error is the one
  // kept.
  if (::close(fd) != 0 && failed == 0 && errno != EINTR) failed = errno;
  if (failed != 0) return error(fmt::format("cannot write {}: {}", util::path_text(file), errno_text(failed)));
  return {};
}
#else
Status write_new_file(const fs::path& file, std::string_view content, FileAccess) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return error(fmt::format("cannot write {}: {}", util::path_text(file), std::strerror(errno)));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  if (!out) return error(fmt::format("cannot write {}: {}", util::path_text(file), std::strerror(errno)));
  return {};
}
#endif

}  // namespace

Status create_directories(const fs::path& dir, FileAccess access) {
#ifdef _WIN32
  (void)access;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error(fmt::format("cannot create {}: {}", util::path_text(dir), ec.message()));
  return {};
#else
  // The missing folders, innermost first.
  std::vector<fs::path> missing;
  // Climbs until a folder exists. A relative path ends at the empty parent; a root, being its own
  // parent, needs the check at the end of the loop or it would never stop.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (fs::is_directory(st)) break;
    if (fs::exists(st)) return error(fmt::format("cannot create {}: {} is not a folder", util::path_text(dir), util::path_text(p)));
    if (ec && ec != std::errc::no_such_file_or_directory)
      return error(fmt::format("cannot create {}: {}", util::path_text(dir), ec.message()));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // mkdir makes one level only, so the outermost goes first: with just a present, a/b/c needs a/b,
  // then a/b/c. Folders made before a failure stay.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), folder_mode(access)) == 0) continue;
    const int e = errno;
    std::error_code ec;
    if (e == EEXIST && fs::is_directory(*it, ec)) continue;  // made by someone else meanwhile
    return error(fmt::format("cannot create {}: {}", util::path_text(*it), errno_text(e)));
  }
  return {};
#endif
}

Status create_file_if_missing(const fs::path& file, FileAccess access) {
#ifdef _WIN32
  (void)access;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing.
  if (fs::exists(fs::symlink_status(file, ec))) return {};
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return error(fmt::format("cannot create {}: {}", util::path_text(file), std::strerror(errno)));
  return {};
#else
  // Check and creation are one step in the kernel, so two processes cannot both create the file;
  // the loser gets EEXIST, which is success here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode(access));
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return error(fmt::format("cannot create {}: {}", util::path_text(file), errno_text(errno)));
  }
  ::close(fd);
  return {};
#endif
}

Status write_file_atomic(const fs::path& target, std::string_view content, FileAccess access) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (auto st = create_directories(dir, access); !st) return st;

  // Sharing the target's folder keeps the rename within one directory instead of moving between
  // file systems.
  const fs::path tmp = dir / util::u8path(fmt::format(".{}.{}.tmp", util::path_text(target.filename()), random_suffix()));
  if (auto st = write_new_file(tmp, content, access); !st) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return st;
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return error(fmt::format("cannot replace {}: {}", util::path_text(target), ec.message()));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error(fmt::format("cannot read {}: {}", util::path_text(path), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Copying an empty file sets failbit on ss, not on in, so it yields an empty string and no
  // error.
  if (in.bad()) return error(fmt::format("cannot read {}: {}", util::path_text(path), std::strerror(errno)));
  return ss.str();
}

}  // namespace tavrix::util
