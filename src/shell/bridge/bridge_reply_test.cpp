/*
 * Checks that a reply delivers once, whether it is answered twice, from many threads or not at
 * all. Each test records deliveries in an Answers object; most let the replies go out of scope
 * before counting, so that an extra delivery from the last copy's destruction would be counted
 * too.
 */
#include "shell/bridge/bridge_reply.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix::shell {
namespace {

// The sink holds a pointer to this object, so it must outlive every reply made from it. The lock
// is needed because a delivery runs on whichever thread answers.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> got;
  BridgeReply::Deliver sink() {
    return [this](bool ok, std::string payload) {
      std::lock_guard lock(mu);
      got.emplace_back(ok, std::move(payload));
    };
  }
};

TEST(BridgeReply, DeliversTheFirstAnswerOnly) {
  Answers a;
  {
    BridgeReply reply("get_app_version", a.sink());
    BridgeReply copy = reply;
    copy.ok("1.4.43");
    reply.fail("too late");
    copy.ok(nullptr);
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], (std::pair<bool, std::string>{true, "\"1.4.43\""}));
}

TEST(BridgeReply, TextAnswerIsDeliveredAsItStands) {
  Answers a;
  {
    BridgeReply reply("fetch_config_with_optimal_dns", a.sink());
    // The space after the colon and the b-before-a order would be lost or changed if the text were
    // parsed, sorted and written again.
    reply.ok_text("{\"data\": {\"b\":1,\"a\":2}}");
    reply.ok_text("[]");
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], (std::pair<bool, std::string>{true, "{\"data\": {\"b\":1,\"a\":2}}"}));
}

TEST(BridgeReply, UnansweredCallIsAnsweredWhenTheLastCopyGoes) {
  Answers a;
  {
    BridgeReply reply("start", a.sink());
    BridgeReply copy = reply;
    { BridgeReply dropped = copy; }
    EXPECT_TRUE(a.got.empty());  // other copies are still alive
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], (std::pair<bool, std::string>{false, "\"command `start` ended without an answer\""}));
}

TEST(BridgeReply, RacingAnswersFromManyThreadsGiveOneDelivery) {
  Answers a;
  {
    BridgeReply reply("stop", a.sink());
    std::vector<std::thread> threads;
    // Each thread holds its own copy of the reply; odd numbers answer and even ones fail, so
    // either kind may win.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([reply, i] { i % 2 ? reply.ok(i) : reply.fail("error " + std::to_string(i)); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(a.got.size(), 1u);
}

TEST(BridgeReply, ErrorTextsAndInvalidUtf8StayDeliverable) {
  Answers a;
  BridgeReply("x", a.sink()).fail("Command foo \"bar\" not found");
  // The lone byte FF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD.
  BridgeReply("y", a.sink()).ok(std::string("bad \xFF byte"));
  ASSERT_EQ(a.got.size(), 2u);
  EXPECT_EQ(a.got[0].second, R"("Command foo \"bar\" not found")");
  EXPECT_EQ(a.got[1].second, "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace tavrix::shell
