// The autostart and scheme-registration contracts against the in-memory fakes and the XDG entries.
#include "platform_contract/startup_entries_contract.hpp"

#include <fstream>
#include <sstream>

#include "platform/linux/startup_entries_linux.hpp"
#include "support/fakes/fake_autostart.hpp"
#include "support/fakes/fake_scheme_registration.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::test {
namespace {

// The arguments of a desktop entry's Exec value, read back the way a desktop reads them: the
// string value's escapes first, then the quoting of each argument.
util::Result<std::vector<std::string>> exec_arguments(const std::filesystem::path& file) {
  auto content = util::read_file(file);
  if (!content) return util::error(content.error());
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first line that begins with "Exec=" counts: the function returns from inside this
    // loop, so group headings and later Exec lines are not looked at.
    if (line.rfind("Exec=", 0) != 0) continue;
    std::string value;
    // First pass, starting after the 5 characters of "Exec=": a doubled backslash becomes one and
    // "%%" becomes "%". A lone backslash or percent sign is kept as it is. So \\" in the file
    // leaves \" in value, which the second pass turns into a plain quote inside the argument.
    for (std::size_t i = 5; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
        value += '\\';
        ++i;
      } else if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        value += '%';
        ++i;
      } else {
        value += line[i];
      }
    }
    std::vector<std::string> argv;
    std::size_t i = 0;
    while (i < value.size()) {
      if (value[i] == ' ') {
        ++i;
        continue;
      }
      std::string arg;
      if (value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          // The character after a backslash is taken literally, so an escaped quote does not end
          // the argument.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          arg += value[i];
        }
        // Steps over the closing quote. If it is absent, i ends up past the size and the outer
        // loop stops.
        ++i;
      } else {
        for (; i < value.size() && value[i] != ' '; ++i) arg += value[i];
      }
      argv.push_back(arg);
    }
    return argv;
  }
  return util::error("no Exec key");
}

AutostartSubject fake_autostart(const std::string& name, const std::filesystem::path& program) {
  auto fake = std::make_unique<FakeAutostart>(platform::AutostartEntry{name, program, {"--silent"}});
  // Taken before the move below. The object stays at the same address, so both lambdas may use the
  // pointer as long as the subject's autostart lives.
  auto* raw = fake.get();
  AutostartSubject s;
  s.autostart = std::move(fake);
  s.launch_command = [raw]() -> util::Result<std::vector<std::string>> {
    if (!raw->written) return util::error("no entry");
    return *raw->written;
  };
  s.switch_off_by_user = [raw] { raw->switched_off = true; };
  return s;
}

AutostartSubject xdg_autostart(const std::string& name, const std::filesystem::path& program) {
  auto dir = std::make_shared<TempDir>();
  auto entry = std::make_unique<platform::LinuxAutostart>(dir->path() / "autostart",
                                                          platform::AutostartEntry{name, program, {"--silent"}});
  // Copied by value into the lambdas, which therefore don't depend on the entry after it is moved
  // into the subject.
  const auto file = entry->file();
  AutostartSubject s;
  s.autostart = std::move(entry);
  s.launch_command = [file] { return exec_arguments(file); };
  // The temporary stream is closed at the end of the statement, so the line is on disk before the
  // test asks is_enabled().
  s.switch_off_by_user = [file] { std::ofstream(file, std::ios::app) << "Hidden=true\n"; };
  // The entry and the lambdas hold only paths. Without this reference the TempDir would be
  // destroyed on return, before the test runs.
  s.keep_alive = dir;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    All, AutostartContract,
    ::testing::Values(AutostartImplementation{"Fake", fake_autostart, "/opt/tavrix/tavrix", "/opt/Tav rix \"x\"/tavrix"},
                      AutostartImplementation{"Xdg", xdg_autostart, "/opt/tavrix/tavrix",
                                              "/opt/Tav rix \"x\" $HOME `y` 100%/tavrix"}),
    [](const auto& p) { return p.param.name; });

std::shared_ptr<platform::SchemeRegistration> xdg_registration() {
  // dir must stay declared before registration, which is initialised from its path and is
  // destroyed first.
  struct Owned {
    TempDir dir;
    platform::LinuxSchemeRegistration registration{dir.path() / "applications"};
  };
  auto owned = std::make_shared<Owned>();
  // Aliasing constructor: the pointer leads to registration but shares ownership of the whole
  // Owned, so the folder lives as long as the registration is in use.
  return std::shared_ptr<platform::SchemeRegistration>(owned, &owned->registration);
}

INSTANTIATE_TEST_SUITE_P(
    All, SchemeRegistrationContract,
    ::testing::Values(SchemeRegistrationImplementation{"Fake", [] { return std::make_shared<FakeSchemeRegistration>(); },
                                                       "/opt/tavrix/tavrix"},
                      SchemeRegistrationImplementation{"Xdg", xdg_registration, "/opt/tavrix/tavrix"}),
    [](const auto& p) { return p.param.name; });

// Written unescaped, this path would break the Exec line and add a Hidden key of its own. enable()
// has to fail and leave no file behind.
TEST(XdgEntries, ControlCharactersCannotBeWrittenIntoAnEntry) {
  TempDir dir;
  platform::LinuxAutostart a(dir.path(), {"Tavrix", "/opt/tavrix/tavrix\nHidden=true", {"--silent"}});
  EXPECT_FALSE(a.enable().ok());
  EXPECT_FALSE(std::filesystem::exists(a.file()));
}

TEST(XdgEntries, FactoriesFollowTheXdgFolders) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto autostart = platform::make_autostart({"Tavrix", "/opt/tavrix/tavrix", {"--silent"}});
  ASSERT_TRUE(autostart.ok()) << autostart.error();
  ASSERT_TRUE((*autostart)->enable().ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config/autostart/Tavrix.desktop"));
  auto schemes = platform::make_scheme_registration();
  ASSERT_TRUE(schemes->register_for_user("velmo-networktools", "/opt/tavrix/tavrix").ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/applications/velmo-networktools-handler.desktop"));
  EXPECT_EQ(schemes->delete_user_registration("velmo-networktools"), platform::kSchemeDeleted);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // The name becomes the file name, as with Tavrix.desktop above, so one that climbs out of the
  // folder must be refused by the factory, before any enable().
  EXPECT_FALSE(platform::make_autostart({"../evil", "/opt/tavrix/tavrix", {}}).ok());
}

}  // namespace
}  // namespace tavrix::test
