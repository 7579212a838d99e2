// Under Wine (or Windows): the TUN road end to end from folders whose names no ANSI code page
// holds whole, against the real service build. The programs sit in "<temp>/Tävrix-測試/app", the
// configuration in "<temp>/Tävrix-測試/konfig-ü日". The road: the helper program installs the
// service, the runtime file is written beside the configuration and checked by the engine, the
// service starts with it and runs, overrides the DNS of a physical interface with the TUN gateway,
// stops, gives the DNS back, and the helper uninstalls it.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/egress/config_patch.hpp"
#include "core/egress/runtime_config.hpp"
#include "core/engine/tun/gateway.hpp"
#include "core/engine/tun/service_client.hpp"
#include "core/tun/dns_override.hpp"
#include "platform/image_kill.hpp"
#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
#include "platform/user_identity.hpp"
#include "platform/win/spawn_win.hpp"
#include "platform/win/startup_entries_win.hpp"
#include "platform/win/wine.hpp"
#include "support/fakes/run_task.hpp"
#include "support/temp_dir.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper program's exit code (it is run the way the elevated helper runs).
DWORD run_helper(const fs::path& exe, const std::vector<std::string>& args) {
  HANDLE null = platform::win::open_null_device();
  std::wstring line = L"\"" + exe.wstring() + L"\" --tavrix-tun-helper";
  for (const auto& a : args) line += L" " + platform::win::quote_command_argument(platform::win::to_wide(a));
  auto pi = platform::win::create_process(exe.wstring(), line, {null, null, null});
  DWORD code = 0xFFFF;
  if (pi.ok()) {
    ::WaitForSingleObject(pi->hProcess, 60000);
    ::GetExitCodeProcess(pi->hProcess, &code);
    ::CloseHandle(pi->hThread);
    ::CloseHandle(pi->hProcess);
  }
  ::CloseHandle(null);
  return code;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TunRoadWin, InstallStartRunStopRestoreUninstallFromNonAsciiFolders) {
  test::TempDir dir;
  const fs::path root = dir.path() / util::u8path("T\xC3\xA4vrix-\xE6\xB8\xAC\xE8\xA9\xA6");
  const fs::path app = root / "app";
  const fs::path config_dir = root / util::u8path("konfig-\xC3\xBC\xE6\x97\xA5");
  fs::create_directories(app);
  fs::create_directories(config_dir);
  const fs::path bin = platform::current_executable()->parent_path();
  for (const char* name : {"tavrix.exe", "sing-box.exe", "tun-service.exe"}) fs::copy_file(bin / name, app / name);
  const fs::path engine = app / "sing-box.exe";

  // A physical interface whose name server the run overrides and gives back.
  // write_string only writes into a key that exists (as the system's interfaces have theirs).
  auto registry = platform::make_machine_registry();
  const std::string iface = std::string(core::tun::kInterfacesKey) + "\\{5E1C0A11-7A5B-4C3D-9E21-7A0000000001}";
  {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, platform::win::to_wide(iface).c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  ASSERT_TRUE(registry->write_string(iface, "IPAddress", "198.51.100.7"));
  ASSERT_TRUE(registry->write_string(iface, "NameServer", "198.51.100.53"));
  const auto name_server = [&] {
    auto v = registry->read_string(iface, "NameServer");
    return v ? *v : std::string("<unreadable: ") + v.error() + ">";
  };

  // The configuration and its runtime file (patched for the system's egress, checked by the engine).
  const fs::path config = config_dir / "config.json";
  std::ofstream(config) << R"({"log":{"level":"info"},
    "inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"auto_route":true},
                {"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":0}],
    "outbounds":[{"type":"direct","tag":"direct"}]})";
  const auto gateway = extract_tun_gateway(config);
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(*gateway, "172.19.0.1");
  util::Runtime rt(2, 1);
  egress::RuntimeConfigContext ctx{rt};
  auto source = test::run_task(rt, egress::read_config_file(ctx, config));
  ASSERT_TRUE(source) << source.error();
  auto patched = egress::patch_config_for_egress(*source, egress::EgressPolicy::system_default());
  ASSERT_TRUE(patched) << patched.error();
  auto runtime = test::run_task(rt, egress::write_runtime_config(ctx, config, engine, *patched));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(runtime->parent_path(), config_dir);
  EXPECT_TRUE(fs::exists(*runtime));

  ServiceClient client;
  (void)client.uninstall();  // a registration an interrupted run left
  auto user = platform::current_user_sid();
  ASSERT_TRUE(user) << user.error();
  if (platform::win::wine_version()) {
    // The helper installs into the protected service folder. Wine makes every folder owned by the
    // user who runs it, so the folder's check fails closed and nothing can be installed.
    if (auto made = platform::create_tun_service_folder(); !made) {
      GTEST_SKIP() << "Wine does not keep the owner and protected access list of the service folder: "
                   << made.error();
    }
  }
  ASSERT_EQ(run_helper(app / "tavrix.exe", {"install-service", util::path_text(app / "tun-service.exe"), user.value()}),
            0u);
  if (client.query_service_state() == egress::ServiceState::NotInstalled && platform::win::wine_version()) {
    // Seen with Wine 8: once the access list names a user SID, Wine's service manager no longer
    // finds the service (1060). Windows keeps such lists as any other.
    (void)run_helper(app / "tavrix.exe", {"uninstall-service"});
    GTEST_SKIP() << "Wine loses a service whose access list names a user SID";
  }
  EXPECT_EQ(client.query_service_state(), egress::ServiceState::Stopped);

  auto started = client.start_service_with_args({util::path_text(*runtime), *gateway, util::path_text(engine)});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(client.query_service_state(), egress::ServiceState::Running);
  EXPECT_EQ(name_server(), "172.19.0.1");

  ASSERT_TRUE(client.stop_service());
  for (int i = 0; i < 100 && client.query_service_state() != egress::ServiceState::Stopped; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.query_service_state(), egress::ServiceState::Stopped);
  EXPECT_EQ(name_server(), "198.51.100.53");

  EXPECT_EQ(run_helper(app / "tavrix.exe", {"uninstall-service"}), 0u);
  EXPECT_EQ(client.query_service_state(), egress::ServiceState::NotInstalled);
  (void)platform::kill_by_image_path(engine);
}

}  // namespace
}  // namespace tavrix::core::engine::tun
