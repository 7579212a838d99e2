// The parts of the system paths that are the same on every system, built on each system's
// program_data_folder and create_protected_folder(base, relative).
#include "platform/system_paths.hpp"

namespace tavrix::platform {
namespace fs = std::filesystem;

util::Status create_protected_folder(const fs::path& folder) {
  return create_protected_folder(folder.parent_path(), folder.filename());
}

util::Result<fs::path> create_tun_service_folder() {
  auto base = program_data_folder();
  if (!base) return base;
  if (auto made = create_protected_folder(*base, fs::path("Tavrix") / "service"); !made) return util::error(made.error());
  return *base / "Tavrix" / "service";
}

}  // namespace tavrix::platform
