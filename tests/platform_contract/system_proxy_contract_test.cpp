// The system-proxy contract against the in-memory fake and the Linux stand-in.
#include "platform_contract/system_proxy_contract.hpp"

#include "platform/linux/system_proxy_linux.hpp"
#include "support/fakes/fake_system_proxy.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::test {
namespace {

// Runs the shared system-proxy cases on an in-memory fake and on the Linux class, which works in a
// temporary folder. Each factory takes a raw pointer before moving the object into the subject.
// The move hands over ownership but leaves the object where it is, so the helpers can go on
// calling the concrete class. No skip reason is set, so no case is skipped.
SystemProxySubject fake_subject() {
  SystemProxySubject s;
  auto fake = std::make_unique<FakeSystemProxy>();
  auto* raw = fake.get();
  s.proxy = std::move(fake);
  s.add_dial_up_entry = [raw](const std::string& name) {
    raw->add_dial_up_entry(name);
    return util::Status{};
  };
  s.read_connection = [raw](const platform::ConnectionName& c) {
    return util::Result<platform::ConnectionProxySettings>(raw->stored(c));
  };
  return s;
}

SystemProxySubject linux_subject() {
  SystemProxySubject s;
  auto dir = std::make_shared<TempDir>();
  auto stand_in = std::make_unique<platform::LinuxSystemProxy>(dir->path() / "data");
  auto* raw = stand_in.get();
  s.proxy = std::move(stand_in);
  s.add_dial_up_entry = [raw](const std::string& name) { return raw->add_dial_up_entry(name); };
  s.read_connection = [raw](const platform::ConnectionName& c) { return raw->read_connection_settings(c); };
  // Without this share the folder would be removed as soon as the factory returns.
  s.keep_alive = dir;
  return s;
}

INSTANTIATE_TEST_SUITE_P(All, SystemProxyContract,
                         ::testing::Values(SystemProxyImplementation{"Fake", fake_subject},
                                           SystemProxyImplementation{"LinuxStandIn", linux_subject}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tavrix::test
