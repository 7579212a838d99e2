// Under Wine (or Windows): the TUN service client against the real service manager and the real
// tun-service.exe: installation with its access rights and engine record, the no-op second
// installation, a start with the three start arguments that reaches Running, the stop, and the
// removal. The service folder is this test's own (Wine does not give the protected folder its
// owner and DACL).
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/engine/tun/service_client.hpp"
#include "platform/file_digest.hpp"
#include "platform/image_kill.hpp"
#include "platform/system_paths.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;

TEST(TunServiceClientWin, InstallStartStopUninstallWithTheRealService) {
  test::TempDir dir;
  const fs::path bin = platform::current_executable()->parent_path();
  const fs::path folder = dir.path() / "service";
  const fs::path engine = dir.path() / "app" / "sing-box.exe";
  fs::create_directories(engine.parent_path());
  fs::copy_file(bin / "sing-box.exe", engine);
  const fs::path config = dir.path() / "runtime.json";
  std::ofstream(config) << R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
    "outbounds":[{"type":"direct","tag":"direct"}]})";

  auto env = ServiceClientEnv::platform_default();
  env.service_folder = [folder]() -> util::Result<fs::path> { return folder; };
  env.create_folder = [](const fs::path& p) -> util::Status {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return util::error(ec.message());
    return {};
  };
  ServiceClient client(env);
  (void)client.uninstall();  // a registration an interrupted run left

  const fs::path shipped = bin / "tun-service.exe";
  EXPECT_EQ(client.installed_service_status(shipped), ServiceFreshness::NeedsUpgrade);
  auto installed = client.ensure_installed(shipped, engine);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(client.installed_service_status(shipped), ServiceFreshness::UpToDate);
  EXPECT_EQ(client.query_service_state(), ServiceState::Stopped);
  ASSERT_TRUE(client.ensure_installed(shipped, engine));  // current: nothing redone
  // The service runs only the engine copy in its folder, hashed in engine.sha256: put there here
  // when this installation does not do it itself.
  if (!fs::exists(folder / "engine.sha256")) {
    fs::copy_file(engine, folder / "sing-box.exe", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "engine.sha256", std::ios::binary) << *platform::sha256_file(folder / "sing-box.exe");
  }

  auto started = client.start_service_with_args({util::path_text(config), "-", util::path_text(engine)});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(client.query_service_state(), ServiceState::Running);

  ASSERT_TRUE(client.stop_service());
  EXPECT_EQ(client.query_service_state(), ServiceState::Stopped);

  EXPECT_TRUE(client.uninstall());
  EXPECT_EQ(client.query_service_state(), ServiceState::NotInstalled);
  EXPECT_FALSE(fs::exists(folder / "tun-service.exe"));
  std::ifstream in(folder / "service.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ensure_installed: already up to date, no-op"), std::string::npos) << log;
  EXPECT_NE(log.find("uninstall: done"), std::string::npos) << log;
  (void)platform::kill_by_image_path(folder / "sing-box.exe");
}

}  // namespace
}  // namespace tavrix::core::engine::tun
