#include "core/app/app_data.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavrix::core {
namespace {

TEST(AppData, KeepsTheLastTenLinesPerListAndTakeEmptiesIt) {
  AppData d;
  for (int i = 1; i <= 25; ++i) d.push_log_line("line " + std::to_string(i), 0);
  d.push_log_line("multi\nline", 1);

  std::string expected;
  for (int i = 16; i <= 25; ++i) expected += (i == 16 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(d.take_log_lines(0), expected);
  EXPECT_EQ(d.take_log_lines(0), "");
  EXPECT_EQ(d.take_log_lines(1), "multi\nline");  // one entry, shown unchanged
  EXPECT_EQ(d.take_log_lines(1), "");
}

TEST(AppData, PendingDeepLinkNewestWinsAndIsTakenOnce) {
  AppData d;
  EXPECT_FALSE(d.take_pending_deep_link().has_value());
  d.set_pending_deep_link({"first", true});
  d.set_pending_deep_link({"", false});
  auto link = d.take_pending_deep_link();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->to_json().dump(), R"({"data":"","apply":false})");
  EXPECT_FALSE(d.take_pending_deep_link().has_value());
}

TEST(AppData, SecretAndDnsStartEmpty) {
  AppData d;
  EXPECT_FALSE(d.get_api_secret().has_value());
  EXPECT_FALSE(d.get_cached_dns_server().has_value());
  d.set_api_secret("s3cr3t");
  d.set_cached_dns_server("223.5.5.5");
  EXPECT_EQ(d.get_api_secret(), "s3cr3t");
  EXPECT_EQ(d.get_cached_dns_server(), "223.5.5.5");
}

}  // namespace
}  // namespace tavrix::core
