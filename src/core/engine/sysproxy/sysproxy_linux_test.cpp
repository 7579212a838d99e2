// The system-proxy operations end to end over the Linux stand-in: what they do can be read back
// from the state file by a fresh instance.
#include <gtest/gtest.h>

#include "core/commands/bodies.hpp"
#include "core/engine/sysproxy/sysproxy.hpp"
#include "platform/linux/system_proxy_linux.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::sysproxy {
namespace {

class NullEvents final : public EventSink {
 public:
  std::string emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
  std::string emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

TEST(SysproxyOverLinuxStandIn, SetUnsetAndShutdownCleanupReadBack) {
  test::TempDir dir;
  NullEvents events;
  {
    platform::LinuxSystemProxy seed(dir.path());
    ASSERT_TRUE(seed.add_dial_up_entry("Office VPN").ok());
  }
  auto system = platform::make_system_proxy(dir.path());
  ASSERT_TRUE(set_proxy(*system, events, 6789).ok());

  platform::LinuxSystemProxy reader(dir.path());
  auto got = get_system_proxy(reader);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Sysproxy{true, "127.0.0.1", 6789, std::string(kLocalProxyBypass)}));
  EXPECT_EQ(reader.read_connection_settings(std::string("Office VPN"))->proxy_server, "127.0.0.1:6789");
  EXPECT_EQ(*reader.refresh_count(), 2u);  // LAN and the one entry

  ASSERT_TRUE(unset_proxy(*system, events).ok());
  got = get_system_proxy(reader);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->enable);
  EXPECT_EQ(got->port, 6789);  // the server text stays stored
  EXPECT_EQ(reader.read_connection_settings(std::string("Office VPN"))->flags, platform::kProxyTypeDirect);

  ASSERT_TRUE(set_proxy(*system, events, 7000).ok());
  cleanup_system_proxy_on_shutdown(*system, ProxyMode::ManualProxy);
  EXPECT_TRUE(get_system_proxy(reader)->enable);
  cleanup_system_proxy_on_shutdown(*system, ProxyMode::SystemProxy);
  EXPECT_FALSE(get_system_proxy(reader)->enable);
}

}  // namespace
}  // namespace tavrix::core::sysproxy
