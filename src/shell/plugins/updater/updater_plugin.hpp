// The pages' updater plugin `updater`:
//   check {timeout?, headers?}      -> null, or {rid, currentVersion, version, date, body, rawJson}
//   download {rid, onEvent}         -> the rid of the verified installer's bytes; events on the
//                                      channel: {event: "Started", data: {contentLength}},
//                                      {event: "Progress", data: {chunkLength}}, {event: "Finished"}
//   install {updateRid, bytesRid}   -> null; then the application quits so the installer can run.
//                                      At most one installer is started per run: a second install
//                                      while one is starting or after one started is refused.
//   download_and_install {rid, onEvent}  the two in one
// `headers` is a list of [name, value] pairs (or an object); names and values are sent as given,
// and one holding CR, LF or NUL is refused. Every signature failure's text contains "signature
// verification failed". Installer bytes live in a resource that only `install` of the same
// update accepts: a private folder holding the verified file, removed when the resource is closed
// (plugin:resources|close) unless its installer was started.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/update/updater.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "util/async.hpp"

namespace tavrix::platform {
class UpdateLauncher;
}

namespace tavrix::shell::plugins {

class UpdaterPlugin final : public PluginService {
 public:
  struct Options {
    core::update::UpdaterConfig config;
    std::filesystem::path temp_dir;
    std::function<std::unique_ptr<platform::UpdateLauncher>()> make_launcher;
    // Runs on the GUI thread after a successful install's answer: ends the application through
    // its quit routine.
    std::function<void()> quit;
    util::GuiPoster post_to_gui;
  };

  // The resource table and the run time must outlive the plugin.
  UpdaterPlugin(ResourceTable& resources, util::Runtime& runtime, Options options);

  bool handle(PluginCall& call) override;

 private:
  void check(PluginCall& call);
  void download(PluginCall& call, bool then_install);
  void install(const BridgeReply& reply, ResourceTable::Rid update_rid, ResourceTable::Rid bytes_rid);

  enum class InstallState { Idle, Running, Done };

  ResourceTable& resources_;
  util::Runtime& runtime_;
  std::shared_ptr<const Options> options_;
  // Whether an installer is being started or was started; shared with the task that starts it.
  std::shared_ptr<std::atomic<InstallState>> install_state_ = std::make_shared<std::atomic<InstallState>>(InstallState::Idle);
};

}  // namespace tavrix::shell::plugins
