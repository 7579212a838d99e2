// Linux has no installer of ours to run: the launch is recorded instead (see update_launcher.hpp).
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/update_launcher.hpp"

namespace tavrix::platform {
namespace {

class RecordingUpdateLauncher final : public UpdateLauncher {
 public:
  explicit RecordingUpdateLauncher(std::filesystem::path record) : record_(std::move(record)) {}

  util::Status launch(const std::filesystem::path& installer) override {
    // With an error code, a missing path or a failed lookup yields false instead of an exception,
    // and ends in the same error as a folder.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(installer, ec))
      return util::error("the installer " + installer.string() + " is not a file");
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // dump() without indentation escapes line breaks inside strings, so each launch stays one line
    // of the record.
    nlohmann::json line = {{"installer", installer.string()}, {"args", {"/S"}}, {"at", at}};
    // Appending keeps earlier launches. A failed open is not tested here; it leaves the stream
    // failed until the check below.
    std::ofstream out(record_, std::ios::app);
    out << line.dump() << '\n';
    // Forces the buffered text out first; otherwise a write error would appear only in the
    // destructor, after the check.
    out.flush();
    if (!out) return util::error("cannot write the launch record " + record_.string());
    return {};
  }

 private:
  std::filesystem::path record_;
};

}  // namespace

std::unique_ptr<UpdateLauncher> make_update_launcher(const std::filesystem::path& record_file) {
  return std::make_unique<RecordingUpdateLauncher>(record_file);
}

}  // namespace tavrix::platform
