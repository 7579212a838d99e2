#include "core/tun/dns_override.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::tun {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The braces are part of the subkey name; enumerate_interfaces() ignores subkeys that do not begin
// with "{".
constexpr const char* kEth = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* kWifi = "{22222222-2222-2222-2222-222222222222}";
constexpr const char* kTun = "{33333333-3333-3333-3333-333333333333}";
constexpr const char* kNoAddr = "{44444444-4444-4444-4444-444444444444}";
constexpr const char* kVpn = "{55555555-5555-5555-5555-555555555555}";

// A machine with a wired interface that has the user's own DNS servers, a Wi-Fi interface on
// DHCP, the TUN adapter, a disconnected interface, and a VPN adapter with a static address.
json fixture() {
  // Insertion order here is also the sorted order of the GUIDs, and the enumeration test expects
  // the interfaces in exactly this order.
  json itfs = json::object();
  itfs[kEth] = {{"IPAddress", json::array({"192.0.2.10"})}, {"NameServer", "9.9.9.9,1.1.1.1"}};
  // The static address is unset, so only DhcpIPAddress makes this interface count as connected.
  // The empty NameServer must come back as empty after a restore.
  itfs[kWifi] = {{"IPAddress", json::array({"0.0.0.0"})}, {"DhcpIPAddress", "198.51.100.7"},
                 {"NameServer", ""}};
  itfs[kTun] = {{"IPAddress", json::array({"172.19.0.1"})}, {"NameServer", ""}};
  itfs[kNoAddr] = {{"DhcpIPAddress", "0.0.0.0"}, {"NameServer", ""}};
  // This one has an address and its own DNS server, so only its adapter name keeps it from being
  // overridden.
  itfs[kVpn] = {{"IPAddress", "203.0.113.5"}, {"NameServer", "203.0.113.53"}};
  itfs["Loopback"] = json::object();
  json names = json::object();
  // Wraps a display name in the Connection subkey, the place where enumerate_interfaces() looks
  // for "Name".
  auto conn = [](const char* n) { return json{{"Connection", {{"Name", n}}}}; };
  names[kEth] = conn("Ethernet");
  names[kWifi] = conn("Wi-Fi");
  names[kTun] = conn("Tavrix-TUN (sing-box)");
  names[kNoAddr] = conn("Ethernet 2");
  names[kVpn] = conn("TAP-Windows Adapter V9");
  return {{"SYSTEM",
           {{"CurrentControlSet",
             {{"Services", {{"Tcpip", {{"Parameters", {{"Interfaces", itfs}}}}}}},
              {"Control",
               {{"Network", {{"{4D36E972-E325-11CE-BFC1-08002BE10318}", names}}}}}}}}}};
}

class DnsOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_file_ = dir_.path() / "hklm.json";
    ASSERT_TRUE(util::write_file_atomic(registry_file_, fixture().dump()));
    ::setenv("TAVRIX_STANDIN_REGISTRY", registry_file_.c_str(), 1);
    ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
    registry_ = platform::make_machine_registry();
  }
  void TearDown() override {
    ::unsetenv("TAVRIX_STANDIN_REGISTRY");
    ::unsetenv("TAVRIX_STANDIN_ELEVATED");
  }
  // A failed read comes back as "<error>", so it cannot pass for an empty NameServer and the
  // reason shows in the test output.
  std::string name_server(const std::string& guid) {
    auto v = registry_->read_string(std::string(kInterfacesKey) + "\\" + guid, "NameServer");
    return v ? *v : "<" + v.error() + ">";
  }
  // Each call gives a fresh object, as a restarted service would have; only the backup file and
  // the registry carry over. The "service" folder is not created here, so the first backup write
  // has to make it. The callback captures the fixture, so the object must not outlive the test.
  DnsOverride make() {
    return DnsOverride(*registry_, dir_.path() / "service" / "dns-backup.json",
                       [this](const std::string& m) { log_.push_back(m); });
  }

  test::TempDir dir_;
  fs::path registry_file_;
  std::unique_ptr<platform::MachineRegistry> registry_;
  std::vector<std::string> log_;
};

TEST(DnsVirtualAdapter, NamesThatMarkAVirtualAdapter) {
  // Matching is by substring and ignores ASCII case, so "utun3" counts as virtual. "tap windows"
  // does not, because the marker has a hyphen.
  const std::pair<const char*, bool> cases[] = {
      {"sing-box", true},       {"My SING-BOX tun", true}, {"WinTun Userspace", true},
      {"utun3", true},          {"TAP-Windows Adapter V9", true}, {"Tavrix", true},
      {"Ethernet", false},      {"Wi-Fi", false},          {"", false},
      {"tap windows", false},
  };
  for (const auto& [name, virt] : cases) EXPECT_EQ(is_virtual_adapter(name), virt) << name;
}

TEST_F(DnsOverrideTest, EnumeratesInterfacesWithAddressesAndNames) {
  auto itfs = enumerate_interfaces(*registry_);
  ASSERT_TRUE(itfs) << itfs.error();
  ASSERT_EQ(itfs->size(), 5u);  // "Loopback" does not begin with "{"
  // Virtual adapters are listed too, with has_address true; leaving them out is up to apply(), not
  // to the enumeration.
  const std::tuple<const char*, const char*, bool> want[] = {
      {kEth, "Ethernet", true},   {kWifi, "Wi-Fi", true},        {kTun, "Tavrix-TUN (sing-box)", true},
      {kNoAddr, "Ethernet 2", false}, {kVpn, "TAP-Windows Adapter V9", true}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*itfs)[i].guid, std::get<0>(want[i]));
    EXPECT_EQ((*itfs)[i].name, std::get<1>(want[i]));
    EXPECT_EQ((*itfs)[i].has_address, std::get<2>(want[i])) << (*itfs)[i].guid;
  }
}

TEST_F(DnsOverrideTest, OverridesPhysicalInterfacesAndRestoresTheirOwnValues) {
  auto dns = make();
  auto applied = dns.apply("172.19.0.2");
  ASSERT_TRUE(applied) << applied.error();
  // Of the five interfaces, the TUN and VPN adapters drop out by name and "Ethernet 2" for want of
  // an address, which leaves two.
  EXPECT_EQ(applied->ok, 2);
  EXPECT_EQ(name_server(kEth), "172.19.0.2");
  EXPECT_EQ(name_server(kWifi), "172.19.0.2");
  // Virtual adapters and interfaces without an address are untouched.
  EXPECT_EQ(name_server(kTun), "");
  EXPECT_EQ(name_server(kVpn), "203.0.113.53");
  EXPECT_EQ(name_server(kNoAddr), "");
  EXPECT_TRUE(dns.backup_exists());

  const auto restored = dns.restore();
  EXPECT_EQ(restored.ok, 2);
  EXPECT_EQ(restored.failed, 0);
  EXPECT_EQ(name_server(kEth), "9.9.9.9,1.1.1.1");  // the user's own servers, exactly
  EXPECT_EQ(name_server(kWifi), "");
  EXPECT_EQ(name_server(kVpn), "203.0.113.53");
  EXPECT_FALSE(dns.backup_exists());

  // A second restore has nothing to do and touches nothing.
  ASSERT_TRUE(registry_->write_string(std::string(kInterfacesKey) + "\\" + kWifi, "NameServer", "8.8.8.8"));
  // The first restore deleted the backup, so this one returns before it reads any interface, and
  // the server set just above survives.
  const auto again = dns.restore();
  EXPECT_EQ(again.ok + again.failed + again.skipped, 0);
  EXPECT_EQ(name_server(kWifi), "8.8.8.8");
}

TEST_F(DnsOverrideTest, RestoreKeepsWhatTheUserChangedMeanwhile) {
  auto dns = make();
  ASSERT_TRUE(dns.apply("172.19.0.2"));
  ASSERT_TRUE(registry_->write_string(std::string(kInterfacesKey) + "\\" + kEth, "NameServer", "8.8.4.4"));
  const auto restored = dns.restore();
  EXPECT_EQ(restored.ok, 1);
  // The wired interface no longer holds the gateway and is skipped; Wi-Fi still does and is
  // restored. A skipped entry is not kept for later, so the backup is deleted as well.
  EXPECT_EQ(restored.skipped, 1);
  EXPECT_EQ(name_server(kEth), "8.8.4.4");
  EXPECT_EQ(name_server(kWifi), "");
  EXPECT_FALSE(dns.backup_exists());
}

TEST_F(DnsOverrideTest, OverrideAfterAnUnrestoredOneKeepsTheFirstValues) {
  // A service that was killed leaves the override and its backup; the next run must not record
  // the gateway as the user's value.
  ASSERT_TRUE(make().apply("172.19.0.2"));
  ASSERT_TRUE(make().apply("172.19.0.2"));
  make().restore();
  EXPECT_EQ(name_server(kEth), "9.9.9.9,1.1.1.1");

  // Left over again, and the user sets a server on one interface before the next run: that one
  // is what the next restore brings back; the other keeps the first recorded value.
  ASSERT_TRUE(make().apply("172.19.0.2"));
  ASSERT_TRUE(registry_->write_string(std::string(kInterfacesKey) + "\\" + kEth, "NameServer", "8.8.4.4"));
  ASSERT_TRUE(make().apply("172.19.0.2"));
  EXPECT_EQ(name_server(kEth), "172.19.0.2");
  make().restore();
  EXPECT_EQ(name_server(kEth), "8.8.4.4");
  EXPECT_EQ(name_server(kWifi), "");
}

TEST_F(DnsOverrideTest, FailedWritesStayInTheBackupForALaterRestore) {
  auto dns = make();
  ASSERT_TRUE(dns.apply("172.19.0.2"));
  ::unsetenv("TAVRIX_STANDIN_ELEVATED");  // writes are now refused
  const auto refused = dns.restore();
  // Reading still works without elevation, so both entries pass the gateway comparison and fail
  // only at the write. That counts them as failed, not skipped, and keeps them in the backup.
  EXPECT_EQ(refused.failed, 2);
  EXPECT_TRUE(dns.backup_exists());
  ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
  const auto later = dns.restore();
  EXPECT_EQ(later.ok, 2);
  EXPECT_EQ(name_server(kEth), "9.9.9.9,1.1.1.1");
  EXPECT_FALSE(dns.backup_exists());
}

TEST_F(DnsOverrideTest, UnreadableInterfaceListChangesNothing) {
  // Replaces the registry file after SetUp has made the registry object, so this test relies on
  // the file being read again at the next call.
  ASSERT_TRUE(util::write_file_atomic(registry_file_, R"({"SYSTEM": {}})"));
  auto dns = make();
  auto applied = dns.apply("172.19.0.2");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->ok + applied->failed, 0);
  EXPECT_FALSE(dns.backup_exists());
  ASSERT_FALSE(log_.empty());
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(log_[0].rfind("enumerate_interfaces failed: RegOpenKeyExW(", 0), 0u) << log_[0];
}

TEST_F(DnsOverrideTest, ServerListIsTrimmedAndJoined) {
  ASSERT_TRUE(set_interface_dns(*registry_, kEth, {" 10.0.0.1 ", "", "10.0.0.2"}));
  EXPECT_EQ(name_server(kEth), "10.0.0.1,10.0.0.2");
  // Writing to an interface that does not exist must fail rather than create its key, and the
  // error names the full key path.
  auto missing = set_interface_dns(*registry_, "{nope}", {"10.0.0.1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::string("RegOpenKeyExW(") + std::string(kInterfacesKey) + "\\{nope}) failed: 2");
}

TEST(DnsLog, LinesCarryUnixSecondsAndAreAppended) {
  test::TempDir dir;
  const auto file = dir.path() / "tavrix-dns.log";
  append_dns_log_to(file, "one");
  append_dns_log_to(file, "two");
  auto text = util::read_file(file);
  ASSERT_TRUE(text);
  const auto nl = text->find('\n');
  const std::string first = text->substr(0, nl);
  // The tail compared below, "] two\n", is six characters long; the time stamp itself varies and
  // is not checked.
  ASSERT_GE(first.size(), 6u);
  EXPECT_EQ(first.front(), '[');
  EXPECT_NE(first.find("] one"), std::string::npos);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2);
  EXPECT_EQ(text->substr(text->size() - 6), "] two\n");
}

}  // namespace
}  // namespace tavrix::core::tun
