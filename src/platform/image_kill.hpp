// Ending every process whose executable is one given file, and only those: the caller names the
// full path of the image (for example the engine shipped with the application), never a bare
// file name, so that processes of other programs with the same name are left alone.
//
// Windows: a process snapshot, QueryFullProcessImageNameW compared without regard to case after
// normalisation, TerminateProcess. Linux: /proc/<pid>/exe compared after canonicalisation, SIGKILL.
// The calling process itself is never ended.
//
// Thread-safety: any thread. Failure: the snapshot cannot be taken. Processes that match but
// cannot be ended are counted, not reported as a failure of the call.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace tavrix::platform {

struct ImageKillReport {
  int killed = 0;  // processes ended
  int failed = 0;  // processes that matched but could not be ended (another user, protected)
};

util::Result<ImageKillReport> kill_by_image_path(const std::filesystem::path& image);

}  // namespace tavrix::platform
