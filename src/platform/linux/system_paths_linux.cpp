#include "platform/system_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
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

fs::path standin_system_folder() {
  if (const char* d = env_nonempty("TAVRIX_STANDIN_SYSTEM_DIR")) return fs::path(d);
  if (const char* home = env_nonempty("HOME")) return fs::path(home) / ".local/state/tavrix-standin";
  return fs::path("/tmp/tavrix-standin");
}

util::Result<fs::path> program_data_folder() {
  if (const char* p = env_nonempty("ProgramData")) return fs::path(p);
  return standin_system_folder() / "ProgramData";
}

util::Status create_protected_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::error(ec.message());
  if (::chmod(folder.c_str(), 0755) != 0) {
    return util::error(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

util::Result<fs::path> tun_service_folder() {
  auto base = program_data_folder();
  if (!base) return base;
  return *base / "Tavrix" / "service";
}

}  // namespace tavrix::platform
