// The engine the TUN service may run. The service runs as the system account and takes its engine
// path as a start argument that any user may give, so it runs only the engine recorded when it was
// installed: a one-line file in the protected service folder, written by the installation (which
// runs elevated) and read by the service. Paths compare exactly after normalisation (Windows: ASCII
// case ignored, '/' taken as '\').
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tavrix::core::tun {

inline constexpr const char* kEngineRecordFileName = "engine-path.txt";

// Writes the engine path (UTF-8, no line end) into <service folder>/engine-path.txt, atomically.
util::Status write_engine_record(const std::filesystem::path& service_folder,
                                 const std::filesystem::path& engine);
// The recorded path; an error when there is none or it cannot be read.
util::Result<std::filesystem::path> read_engine_record(const std::filesystem::path& service_folder);

// Whether `requested` names the recorded engine. `windows_rules`: compare as Windows does.
bool same_engine_path(const std::filesystem::path& recorded, const std::filesystem::path& requested,
                      bool windows_rules);

}  // namespace tavrix::core::tun
