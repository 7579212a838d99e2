/*
 * Runs the updater plugin's calls from check to install against a loopback TLS server that serves
 * a signed manifest and a fake installer. Each step hands a resource id to the next: check answers
 * with the update's id, download takes it and answers with the id of the bytes, and install needs
 * both. Launches and quits are only recorded, so no process starts and the test itself does not
 * end. The long test also covers refusals: a malformed header, mixed-up ids and repeated installs.
 * The short test checks the error given when the configuration holds nothing but an endpoint.
 */
#include "shell/plugins/updater/updater_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/update_launcher.hpp"
#include "support/fakes/loopback_tls_server.hpp"
#include "support/fakes/test_signer.hpp"
#include "support/plugin_call_driver.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::shell::plugins {
namespace {

using test::LoopbackTlsServer;

// Shared between the test and every Launcher it makes, so the recorded paths can still be read
// after the plugin has dropped its launcher.
struct Launches {
  std::mutex mu;
  std::vector<std::filesystem::path> paths;
};

// Records the path under the mutex and returns an empty status, so the plugin goes on as after a
// successful start.
class Launcher final : public platform::UpdateLauncher {
 public:
  explicit Launcher(std::shared_ptr<Launches> l) : l_(std::move(l)) {}
  util::Status launch(const std::filesystem::path& p) override {
    std::lock_guard lock(l_->mu);
    l_->paths.push_back(p);
    return {};
  }

 private:
  std::shared_ptr<Launches> l_;
};

TEST(UpdaterPlugin, CheckDownloadInstallRoad) {
  test::TempDir dir;
  if (!test::make_test_certificates(dir.path())) GTEST_SKIP() << "openssl tool not available";
  const test::TestSigner signer;
  const std::string installer(300000, 'x');
  std::string manifest;
  // The handler holds manifest by reference because the manifest needs the server's own URL and so
  // can only be filled in afterwards. Any target other than /latest gets the installer bytes.
  LoopbackTlsServer server(dir.path(), [&](const test::TlsRequest& r) {
    if (r.target == "/latest") return LoopbackTlsServer::response(200, "OK", manifest);
    return LoopbackTlsServer::response(200, "OK", installer);
  });
  // The platform entry is keyed by platform_key(), so the manifest offers an update on whichever
  // platform runs the test. The signature is made over the installer together with a text that
  // names the version and the file.
  manifest = nlohmann::json{{"version", "1.5.0"},
                            {"notes", "Fixes"},
                            {"pub_date", "2026-12-01T00:00:00Z"},
                            {"platforms",
                             {{std::string(core::update::platform_key()),
                               {{"url", server.url("/setup.exe")},
                                {"signature", signer.sign(installer, "version:1.5.0 file:setup.exe")}}}}}}
                 .dump();

  ResourceTable resources;
  util::Runtime runtime(2, 2);
  auto launches = std::make_shared<Launches>();
  std::atomic<int> quits{0};
  UpdaterPlugin::Options o;
  o.config.endpoints = {server.url("/latest")};
  o.config.pubkey = signer.public_key_file(true);
  o.config.current_version = core::SemVer::parse("1.4.43");
  o.config.current_version_text = "1.4.43";
  o.config.ca_file = (dir.path() / "ca.pem").string();
  o.temp_dir = dir.path();
  o.make_launcher = [launches] { return std::make_unique<Launcher>(launches); };
  o.quit = [&quits] { ++quits; };
  // Runs GUI work at once on the calling thread, since the test has no event loop to post to. The
  // quit callback can therefore run on a worker, which is why quits is atomic.
  o.post_to_gui = [](std::function<void()> fn) { fn(); };
  UpdaterPlugin plugin(resources, runtime, o);
  test::PluginCallDriver driver(plugin, "updater");
  std::mutex mu;
  std::vector<nlohmann::ordered_json> events;
  driver.channel_ = [&](double id, const nlohmann::ordered_json& payload) {
    EXPECT_EQ(id, 7);
    std::lock_guard lock(mu);
    events.push_back(payload);
  };

  // The line break at the end of the header value must make the whole check fail.
  auto bad_headers = driver.call("check", {{"headers", {{"stage", "latest\n"}}}});
  EXPECT_FALSE(bad_headers.ok);

  auto info = driver.call("check", {{"timeout", 5000}, {"headers", {{"accept", "application/json"}, {"stage", "latest"}}}});
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value["currentVersion"], "1.4.43");
  EXPECT_EQ(info.value["version"], "1.5.0");
  EXPECT_EQ(info.value["body"], "Fixes");
  EXPECT_EQ(info.value["rawJson"]["version"], "1.5.0");
  const auto update_rid = info.value["rid"];

  auto bytes = driver.call("download", {{"rid", update_rid}, {"onEvent", 7}});
  ASSERT_TRUE(bytes.ok) << bytes.value.dump();
  {
    std::lock_guard lock(mu);
    // At least Started, one Progress and Finished. The assertion stops the test here, because
    // front() and back() need a filled list.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], installer.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    // The chunk lengths are increments, not running totals, so together they must give the 300000
    // bytes of the installer.
    std::size_t sum = 0;
    for (const auto& e : events)
      if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<std::size_t>();
    EXPECT_EQ(sum, installer.size());
  }

  // Bytes only install as the update they were downloaded for.
  auto mismatched = driver.call("install", {{"updateRid", bytes.value}, {"bytesRid", bytes.value}});
  EXPECT_FALSE(mismatched.ok);
  EXPECT_EQ(quits, 0);

  // A second download of the same update that the page drops: closing its bytes removes them.
  auto folders = [&] {
    // Counts only directories directly under the temporary folder, so files lying there, such as
    // ca.pem, do not disturb the count.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.is_directory()) out.push_back(e.path());
    return out;
  };
  auto dropped = driver.call("download", {{"rid", update_rid}});
  ASSERT_TRUE(dropped.ok) << dropped.value.dump();
  // One folder belongs to the first download, whose bytes are still held, and one to this second
  // download.
  EXPECT_EQ(folders().size(), 2u);
  EXPECT_TRUE(resources.close(dropped.value.get<ResourceTable::Rid>()));
  // The folder goes with its last holder, which may be the download's own frame ending on a
  // worker a moment after its answer.
  for (int i = 0; i < 200 && folders().size() != 1u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after 200 tries of 10 ms, about 2 seconds. The folder that remains is the
  // first download's, which the install below needs.
  EXPECT_EQ(folders().size(), 1u);

  // The installer starts once: a second install, at once or later, is refused.
  auto first = driver.start("install", {{"updateRid", update_rid}, {"bytesRid", bytes.value}});
  // Issued before the first answer is collected, so the two installs can overlap.
  auto second = driver.start("install", {{"updateRid", update_rid}, {"bytesRid", bytes.value}});
  auto installed = first.get();
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  auto refused = second.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), "an update is already being installed");
  EXPECT_FALSE(driver.call("install", {{"updateRid", update_rid}, {"bytesRid", bytes.value}}).ok);
  // The checks below read launches->paths without its mutex, so the workers have to be stopped
  // first.
  runtime.stop();
  EXPECT_EQ(quits, 1);
  ASSERT_EQ(launches->paths.size(), 1u);
  EXPECT_EQ(launches->paths[0].filename(), "setup.exe");
  // The started installer's folder stays after its resource is gone.
  EXPECT_TRUE(resources.close(bytes.value.get<ResourceTable::Rid>()));
  EXPECT_TRUE(std::filesystem::exists(launches->paths[0]));
}

// Leaves the public key and the current version unset and gives only an endpoint; the check must
// then answer with an error that mentions the missing configuration.
TEST(UpdaterPlugin, UnconfiguredBuildAnswersChecksWithAnError) {
  ResourceTable resources;
  util::Runtime runtime(1, 1);
  UpdaterPlugin::Options o;
  o.config.endpoints = {"https://127.0.0.1:9/latest"};
  UpdaterPlugin plugin(resources, runtime, o);
  test::PluginCallDriver driver(plugin, "updater");
  auto answer = driver.call("check", {{"timeout", 5000}});
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.error().find("not configured"), std::string::npos);
}

}  // namespace
}  // namespace tavrix::shell::plugins
