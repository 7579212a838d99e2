#include "platform/system_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tavrix::platform {
namespace fs = std::filesystem;

namespace {
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

util::Result<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::error(ec.message());
  return p;
}

util::Result<fs::path> temp_folder() {
  if (const char* t = env_nonempty("TMPDIR")) return fs::path(t);
  return fs::path("/tmp");
}

// With HOME=/home/u and no override this gives /home/u/.local/state/tavrix-standin; /tmp serves
// only when HOME is missing too.
fs::path standin_system_folder() {
  if (const char* d = env_nonempty("TAVRIX_STANDIN_SYSTEM_DIR")) return fs::path(d);
  if (const char* home = env_nonempty("HOME")) return fs::path(home) / ".local/state/tavrix-standin";
  return fs::path("/tmp/tavrix-standin");
}

util::Result<fs::path> program_data_folder() {
  if (const char* p = env_nonempty("ProgramData")) return fs::path(p);
  return standin_system_folder() / "ProgramData";
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The stand-in's Administrators and SYSTEM: root, and the user this (stand-in elevated) process
// runs as.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A folder we may keep: a real folder (not a link to one) owned by a trusted owner.
bool trusted_folder(const struct stat& st) { return S_ISDIR(st.st_mode) && trusted_owner(st.st_uid); }

// Leaves `folder` as a real directory with a trusted owner and mode 0755, or fails. Something else
// found under that name is renamed, not deleted, so its content is kept.
util::Status protect_one(const fs::path& folder) {
  struct stat st {};
  // lstat() judges a link itself and not its target. When nothing exists the call fails and
  // mkdir() below does the work.
  if (::lstat(folder.c_str(), &st) == 0 && !trusted_folder(st)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path aside = fs::path(folder).concat(".untrusted-" + std::to_string(ms));
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
      return util::error("cannot move " + folder.string() + " aside: " + errno_text(errno));
    }
  }
  // EEXIST is fine here: it is the folder kept above or one that appeared since, and the checks on
  // the descriptor decide about either. The umask may cut the mode given here, for example 077
  // leaves 0700, which is why fchmod() sets it again.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::error("cannot create " + folder.string() + ": " + errno_text(errno));
  }
  // From here on the checks and the mode change go through one descriptor, so they concern the
  // same directory even if the name is changed meanwhile. O_NOFOLLOW refuses a link.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::error("cannot open " + folder.string() + ": " + errno_text(errno));
  // Failures are collected instead of returned, so that the descriptor is closed on every path.
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = "cannot read " + folder.string() + ": " + errno_text(errno);
  } else if (!trusted_folder(st)) {
    failure = folder.string() + " is not ours: owner " + std::to_string(st.st_uid);
  } else if (::fchmod(fd, 0755) != 0) {
    failure = "cannot set the mode of " + folder.string() + ": " + errno_text(errno);
  } else if (::fstat(fd, &st) != 0 || !trusted_folder(st) || (st.st_mode & 07777) != 0755) {
    failure = folder.string() + " does not read back as protected";
  }
  ::close(fd);
  if (!failure.empty()) return util::error(failure);
  return {};
}

}  // namespace

util::Status create_protected_folder(const fs::path& base, const fs::path& relative) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return util::error("cannot create " + base.string() + ": " + ec.message());
  fs::path folder = base;
  // Parents come before children: for "Tavrix/service" the loop handles base/Tavrix first, then
  // base/Tavrix/service.
  for (const auto& part : relative) {
    folder /= part;
    if (auto s = protect_one(folder); !s) return s;
  }
  return {};
}

util::Result<fs::path> tun_service_folder() {
  auto base = program_data_folder();
  if (!base) return base;
  return *base / "Tavrix" / "service";
}

}  // namespace tavrix::platform
