#include "core/db/staged_texts.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tavrix::core::db {
namespace {

using namespace std::chrono_literals;

TEST(StagedTexts, KeepsTextsUntilDroppedTooManyOrTooOld) {
  StagedTexts stage(2, 200ms);
  const auto a = stage.put("a-text");
  const auto b = stage.put("b-text");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  auto held = stage.find(a);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "a-text");
  EXPECT_EQ(stage.find("not-a-key"), nullptr);

  // A third text pushes the oldest out; a text already found stays valid for its finder.
  const auto c = stage.put("c-text");
  EXPECT_EQ(stage.find(a), nullptr);
  EXPECT_EQ(*held, "a-text");
  EXPECT_EQ(*stage.find(b), "b-text");

  stage.drop(b);
  EXPECT_EQ(stage.find(b), nullptr);
  EXPECT_EQ(stage.size(), 1u);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stage.find(c), nullptr) << "a text older than the age limit is gone";
  EXPECT_EQ(stage.size(), 0u);
}

}  // namespace
}  // namespace tavrix::core::db
