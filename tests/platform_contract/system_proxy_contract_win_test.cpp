// The system-proxy contract against the Win32 implementation (run under Wine in CI).
#include "platform_contract/system_proxy_contract.hpp"

#include "platform/win/system_proxy_win.hpp"
#include "platform/win/wine.hpp"

namespace tavrix::test {
namespace {

// Runs the shared system-proxy cases on the Win32 class, writing the current user's real settings.
// The subject reads single connections back through a raw pointer to the object it owns, and
// carries the reasons for skipping cases.
SystemProxySubject win_subject() {
  SystemProxySubject s;
  auto proxy = std::make_unique<platform::win::WinSystemProxy>();
  auto* raw = proxy.get();
  s.proxy = std::move(proxy);
  s.read_connection = [raw](const platform::ConnectionName& c) { return raw->read_connection_settings(c); };
  // Set on Windows as well: add_dial_up_entry stays empty, and calling an empty std::function
  // throws.
  s.skip_dial_up = "the test cannot create phone-book entries";
  // On real Windows these five reasons stay empty and their checks run.
  if (platform::win::wine_version()) {
    s.skip_refresh = "Wine 8 lacks INTERNET_OPTION_REFRESH";
    s.skip_bypass = "Wine 8 does not store the proxy bypass list";
    s.skip_direct_bit = "Wine 8 reads the flags back without the direct bit";
    s.skip_notice = "Wine 8 lacks INTERNET_OPTION_PROXY_SETTINGS_CHANGED (error 12009)";
    s.skip_named = "Wine 8 applies per-connection options to the LAN settings whatever the connection name";
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Win32, SystemProxyContract,
                         ::testing::Values(SystemProxyImplementation{"Win32", win_subject}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tavrix::test
