// The behaviour every implementation of autostart and of the per-user scheme registration shares,
// as tables of cases. Instantiated natively for the fakes and the XDG entries, and in the Windows
// cross build for the registry (run under Wine, in the test script's throw-away prefix).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "platform/scheme_registration.hpp"

namespace tavrix::test {

struct AutostartSubject {
  std::unique_ptr<platform::Autostart> autostart;
  // The command line the stored entry launches, split into arguments (program first).
  std::function<util::Result<std::vector<std::string>>()> launch_command;
  // Switches the entry off the way the user's desktop does (Task Manager, session settings).
  std::function<void()> switch_off_by_user;
  std::shared_ptr<void> keep_alive;
};

struct AutostartImplementation {
  std::string name;
  // Makes an entry of that name for that program, with the one argument "--silent".
  std::function<AutostartSubject(const std::string& app_name, const std::filesystem::path& program)> make;
  std::filesystem::path program;        // an absolute program path of this system
  std::filesystem::path spaced_program; // with blanks (and quotes where the system allows them)
};

inline std::string PrintToString(const AutostartImplementation& impl) { return impl.name; }

class AutostartContract : public ::testing::TestWithParam<AutostartImplementation> {};

TEST_P(AutostartContract, EnableDisableRoundTrip) {
  auto s = GetParam().make("TavrixContract", GetParam().program);
  auto& a = *s.autostart;
  ASSERT_TRUE(a.disable().ok());  // whatever an earlier run left behind
  auto enabled = a.is_enabled();
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  EXPECT_FALSE(*enabled);
  EXPECT_TRUE(a.disable().ok()) << "disabling an absent entry succeeds";

  ASSERT_TRUE(a.enable().ok());
  ASSERT_TRUE(a.enable().ok()) << "enabling twice rewrites the entry";
  EXPECT_TRUE(*a.is_enabled());
  auto argv = s.launch_command();
  ASSERT_TRUE(argv.ok()) << argv.error();
  EXPECT_EQ(*argv, (std::vector<std::string>{GetParam().program.string(), "--silent"}));

  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(*a.is_enabled());
}

TEST_P(AutostartContract, ProgramPathWithBlanksAndQuotesSurvives) {
  auto s = GetParam().make("TavrixContract Spaced", GetParam().spaced_program);
  ASSERT_TRUE(s.autostart->enable().ok());
  auto argv = s.launch_command();
  ASSERT_TRUE(argv.ok()) << argv.error();
  EXPECT_EQ(*argv, (std::vector<std::string>{GetParam().spaced_program.string(), "--silent"}));
  EXPECT_TRUE(s.autostart->disable().ok());
}

TEST_P(AutostartContract, EntrySwitchedOffByTheUserCountsAsDisabledUntilEnabledAgain) {
  auto s = GetParam().make("TavrixContract", GetParam().program);
  ASSERT_TRUE(s.autostart->enable().ok());
  s.switch_off_by_user();
  EXPECT_FALSE(*s.autostart->is_enabled());
  ASSERT_TRUE(s.autostart->enable().ok());
  EXPECT_TRUE(*s.autostart->is_enabled());
  EXPECT_TRUE(s.autostart->disable().ok());
}

struct SchemeRegistrationImplementation {
  std::string name;
  std::function<std::shared_ptr<platform::SchemeRegistration>()> make;
  std::filesystem::path program;
};

inline std::string PrintToString(const SchemeRegistrationImplementation& impl) { return impl.name; }

class SchemeRegistrationContract : public ::testing::TestWithParam<SchemeRegistrationImplementation> {};

TEST_P(SchemeRegistrationContract, DeleteAnswersTheSystemCodeAndTakesOnlyThatScheme) {
  auto r = GetParam().make();
  const std::string scheme = "tavrix-contract";
  const std::string other = "tavrix-contract-other";
  r->delete_user_registration(scheme);  // whatever an earlier run left behind
  r->delete_user_registration(other);

  EXPECT_EQ(r->delete_user_registration(scheme), platform::kSchemeNotRegistered);
  ASSERT_TRUE(r->register_for_user(scheme, GetParam().program).ok());
  ASSERT_TRUE(r->register_for_user(other, GetParam().program).ok());
  EXPECT_TRUE(*r->user_registration_exists(scheme));

  EXPECT_EQ(r->delete_user_registration(scheme), platform::kSchemeDeleted);
  EXPECT_FALSE(*r->user_registration_exists(scheme));
  EXPECT_EQ(r->delete_user_registration(scheme), platform::kSchemeNotRegistered);
  EXPECT_TRUE(*r->user_registration_exists(other));
  EXPECT_EQ(r->delete_user_registration(other), platform::kSchemeDeleted);
}

TEST_P(SchemeRegistrationContract, NamesThatAreNoSchemeAreRefusedBeforeTheSystemIsAsked) {
  auto r = GetParam().make();
  for (const std::string bad : {"", "..", "a/b", "a\\b", "1abc", "tavrix contract", "a:b", "Classes\\x"}) {
    EXPECT_EQ(r->delete_user_registration(bad), platform::kSchemeInvalid) << bad;
    EXPECT_FALSE(r->register_for_user(bad, GetParam().program).ok()) << bad;
  }
}

}  // namespace tavrix::test
