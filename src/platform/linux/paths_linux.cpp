/*
 * Works out the application's folders and the folder of its executable. Each base folder comes
 * from its XDG variable, or else from a default below the home folder, which is HOME or the
 * password database's entry. Paths are only computed here, no folder is created, and the first
 * lookup that fails ends the whole call with an error.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

// A relative value counts as unset, since its meaning would change with the working directory.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

util::Result<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to report; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked. pw_dir points into
  // `buf` and must be copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return util::error("could not determine the home directory");
}

// $<var>, or <home>/<fallback> when the variable does not hold an absolute path.
util::Result<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (auto p = absolute_env(var)) return *p;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

util::Result<AppPaths> resolve_app_paths(std::string_view identifier) {
  // The identifier has to stay one folder name: ".." would climb out of the base folder, and an
  // absolute right-hand side of `/` would replace the base entirely.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return util::error(fmt::format("invalid application identifier `{}`", identifier));
  }
  const fs::path id{std::string(identifier)};
  AppPaths out;

  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return util::error(data.error());
  out.log_dir = *data / id / "logs";
  out.data_dir = *data / id;

  auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!cache) return util::error(cache.error());
  out.cache_dir = *cache / id;

  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return util::error(config.error());
  out.config_dir = *config / id;

  out.local_data_dir = out.data_dir;

  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::error(fmt::format("cannot resolve the executable's path: {}", ec.message()));
  out.exe_dir = exe.parent_path();
  return out;
}

// Linux file systems tell letter cases apart.
bool file_names_ignore_case() { return false; }

}  // namespace tavrix::platform
