// The last-chance clean-up of the system proxy at exit, session end and power-off, and the mark
// that makes it dependable.
//
// The engine clears the system proxy when it stops; when that clearing fails (and the stop then
// empties the process record), the clean-up at exit would find no recorded mode and leave the
// user's proxy pointing at a port nobody listens on any more. So every time the engine points the
// system proxy at itself, a mark "set by us, not yet cleared" is written to a file in the data
// folder, holding the server text that was written; it is removed once a clearing succeeds. The
// clean-up at exit and at session end clears the proxy when the recorded engine mode is
// SystemProxy (as before), and also when the mark is still there and the user's settings still
// point at the marked server. A proxy the user has since pointed elsewhere is left alone.
//
// Thread-safety: every member may be called from any thread (workers, the GUI thread, the
// lifecycle thread); the mark file is read and written under one lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/commands/bodies.hpp"
#include "core/engine/carrier.hpp"
#include "platform/system_proxy.hpp"
#include "util/result.hpp"

namespace tavrix::core::lifecycle {

inline constexpr std::string_view kProxyMarkFileName = "system-proxy-owned.json";

// The "set by us, not yet cleared" mark, a small JSON file {"proxy_server": "127.0.0.1:6789"}.
class SystemProxyMark {
 public:
  explicit SystemProxyMark(std::filesystem::path file) : file_(std::move(file)) {}

  util::Status set(const std::string& proxy_server);
  util::Status clear();
  // The marked server text; nullopt when there is no mark. An unreadable or damaged file counts
  // as a mark without a server text (""), so that a clean-up still looks at the settings.
  std::optional<std::string> read() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
};

// At start, before the window shows and before this process has set anything: a mark left by an
// earlier run that ended without clearing (killed, crashed, power lost) means the system proxy
// may still point at an engine that is gone, and the machine is without network while the
// application says "Not Connected". No engine of this process runs yet, so a proxy that still
// points at the marked server is cleared, and the mark removed; a proxy the user has pointed
// elsewhere since is left alone. Logs what it found and did; never fails outward. Answers whether
// it cleared the proxy.
bool repair_proxy_left_behind(platform::SystemProxy& system, SystemProxyMark& mark);

class ProxyCleanup {
 public:
  // recorded_mode answers the engine's recorded mode (a copy taken under the record's lock).
  ProxyCleanup(platform::SystemProxy& system, SystemProxyMark& mark,
               std::function<std::optional<ProxyMode>()> recorded_mode)
      : system_(system), mark_(mark), recorded_mode_(std::move(recorded_mode)) {}

  // Wraps the carrier's set_proxy/unset_proxy so that the mark follows them: written before the
  // proxy is set (a crash in between leaves a mark, not a forgotten proxy), removed after a
  // clearing that succeeded. Call once, before the first engine operation.
  void track(engine::EngineCarrier& carrier);

  // cleanup_system_proxy_on_shutdown with the mark: never fails outward, logs what it did.
  void cleanup_on_shutdown();

 private:
  void retry_marked(const std::string& marked);

  platform::SystemProxy& system_;
  SystemProxyMark& mark_;
  std::function<std::optional<ProxyMode>()> recorded_mode_;
};

}  // namespace tavrix::core::lifecycle
