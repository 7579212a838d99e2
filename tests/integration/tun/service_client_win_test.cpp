// Under Wine (or Windows): the TUN service client against the real service manager and the real
// tun-service.exe: installation (service and engine copied, access list naming this user), the
// no-op second installation, a start with the three start arguments that reaches Running, the
// stop, and the removal. The service folder is this test's own (the protected folder needs
// administrator rights, which Wine grants, but Wine does not keep the access lists it is given;
// see the protected-folder test).
#include <windows.h>
#include <sddl.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/engine/tun/service_client.hpp"
#include "platform/file_digest.hpp"
#include "platform/image_kill.hpp"
#include "platform/system_paths.hpp"
#include "platform/user_identity.hpp"
#include "platform/win/wine.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;

// The user's SID as the system gives it is one the installation accepts, and the service's
// descriptor with it converts.
TEST(TunServiceClientWin, TheUsersSidMakesAValidDescriptor) {
  auto sid = platform::current_user_sid();
  ASSERT_TRUE(sid) << sid.error();
  EXPECT_TRUE(is_user_sid_text(sid.value())) << sid.value();
  const std::string sddl = service_sddl({sid.value(), "S-1-5-21-1-2-3-1002"});
  const std::wstring wide(sddl.begin(), sddl.end());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd, nullptr))
      << ::GetLastError();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  EXPECT_EQ(dacl->AceCount, 6u);  // SY, BA, IU, SU and the two users: no entry for all users
  ::LocalFree(sd);
}

TEST(TunServiceClientWin, InstallStartStopUninstallWithTheRealService) {
  test::TempDir dir;
  const fs::path bin = platform::current_executable()->parent_path();
  const fs::path folder = dir.path() / "service";
  const fs::path shipped = bin / "tun-service.exe";
  const fs::path engine = bin / "sing-box.exe";
  const fs::path installed_engine = folder / "sing-box.exe";
  const fs::path config = dir.path() / "runtime.json";
  std::ofstream(config) << R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
    "outbounds":[{"type":"direct","tag":"direct"}]})";
  auto user = platform::current_user_sid();
  ASSERT_TRUE(user) << user.error();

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

  EXPECT_EQ(client.installed_service_status(shipped, engine, user.value()), ServiceFreshness::NeedsUpgrade);
  auto installed = client.ensure_installed(shipped, engine, user.value());
  ASSERT_TRUE(installed) << installed.error();
  if (client.query_service_state() == ServiceState::NotInstalled && platform::win::wine_version()) {
    // Seen with Wine 8: once the access list names a user SID instead of a group alias, Wine's
    // service manager no longer finds the service (1060). Windows keeps such lists as any other.
    (void)client.uninstall();
    GTEST_SKIP() << "Wine loses a service whose access list names a user SID";
  }
  EXPECT_EQ(client.installed_service_status(shipped, engine, user.value()), ServiceFreshness::UpToDate);
  EXPECT_EQ(client.installed_service_status(shipped, engine, "S-1-5-21-1-2-3-1002"), ServiceFreshness::UserNotAllowed);
  EXPECT_TRUE(fs::exists(installed_engine));
  EXPECT_EQ(client.query_service_state(), ServiceState::Stopped);
  ASSERT_TRUE(client.ensure_installed(shipped, engine, user.value()));  // current: nothing redone

  // The service runs the installed engine copy whatever the third argument names.
  auto started = client.start_service_with_args({util::path_text(config), "-", util::path_text(installed_engine)});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(client.query_service_state(), ServiceState::Running);

  ASSERT_TRUE(client.stop_service());
  EXPECT_EQ(client.query_service_state(), ServiceState::Stopped);

  EXPECT_TRUE(client.uninstall());
  EXPECT_EQ(client.query_service_state(), ServiceState::NotInstalled);
  EXPECT_FALSE(fs::exists(folder / "tun-service.exe"));
  EXPECT_FALSE(fs::exists(installed_engine));
  std::ifstream in(folder / "service.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ensure_installed: already up to date, no-op"), std::string::npos) << log;
  EXPECT_NE(log.find("uninstall: done"), std::string::npos) << log;
  (void)platform::kill_by_image_path(installed_engine);
}

}  // namespace
}  // namespace tavrix::core::engine::tun
