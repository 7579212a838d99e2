/*
 * Checks AppData from a single thread: the bounded log lists, the bounded queue of deep links, and
 * the two optional values that are absent until set. Taking is destructive for lines and links, so
 * the tests take again to see that nothing is left, while the secret and the DNS server are only
 * read.
 */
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
  // Of 25 lines the first 15 have been pushed out, which leaves 16 to 25, joined by line breaks
  // with none at either end.
  for (int i = 16; i <= 25; ++i) expected += (i == 16 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(d.take_log_lines(0), expected);
  EXPECT_EQ(d.take_log_lines(0), "");
  EXPECT_EQ(d.take_log_lines(1), "multi\nline");  // one entry, shown unchanged
  EXPECT_EQ(d.take_log_lines(1), "");
}

TEST(AppData, PendingDeepLinksAreTakenOnceInTheOrderTheyCame) {
  AppData d;
  EXPECT_FALSE(d.take_pending_deep_link().has_value());
  // Three links before the front end takes any: none replaces another.
  d.set_pending_deep_link({"first", true});
  // A link with empty data still counts as a link and keeps its place in the queue.
  d.set_pending_deep_link({"", false});
  d.set_pending_deep_link({"third", false});
  auto link = d.take_pending_deep_link();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->to_json().dump(), R"({"data":"first","apply":true})");
  EXPECT_EQ(d.take_pending_deep_link(), (PendingDeepLink{"", false}));
  EXPECT_EQ(d.take_pending_deep_link(), (PendingDeepLink{"third", false}));
  EXPECT_FALSE(d.take_pending_deep_link().has_value());
}

TEST(AppData, PendingDeepLinksBeyondTheLimitDropTheOldest) {
  AppData d;
  // The loop includes the limit itself, so with a limit of 8 it adds nine links, 0 to 8; link 0 is
  // dropped and 1 to 8 remain.
  for (std::size_t i = 0; i <= AppData::kMaxPendingLinks; ++i) d.set_pending_deep_link({std::to_string(i), false});
  for (std::size_t i = 1; i <= AppData::kMaxPendingLinks; ++i)
    EXPECT_EQ(d.take_pending_deep_link(), (PendingDeepLink{std::to_string(i), false}));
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
