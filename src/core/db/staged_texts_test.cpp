/*
 * Takes one stage through its whole life, from clearing an old file to staging, eviction, dropping
 * and expiry. The steps build on each other, so their order matters.
 */
#include "core/db/staged_texts.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::db {
namespace {

using namespace std::chrono_literals;

// A read error comes back in angle brackets, so a failed comparison shows its reason. The pointer
// must not be null.
std::string text_of(const std::shared_ptr<const StagedFile>& f) {
  auto t = util::read_file(f->path);
  return t ? *t : "<" + t.error() + ">";
}

TEST(StagedTexts, KeepsTextsUntilDroppedTooManyOrTooOld) {
  test::TempDir dir;
  const auto folder = dir.path() / "staged";
  ASSERT_TRUE(util::write_file_atomic(folder / "left-by-a-crash.json", "old"));
  // The 200 ms limit has to outlast the steps before the sleep, and the 300 ms sleep has to
  // outlast the limit.
  StagedTexts stage(folder, 2, 200ms);
  EXPECT_FALSE(std::filesystem::exists(folder / "left-by-a-crash.json"));
  const auto a = *stage.put("a-text");
  const auto b = *stage.put("b-text");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  auto held = stage.find(a);
  ASSERT_TRUE(held);
  EXPECT_EQ(text_of(held), "a-text");
  EXPECT_EQ(held->size, 6u);
  EXPECT_EQ(stage.find("not-a-key"), nullptr);

  // A third text pushes the oldest out; a text already found stays readable for its finder, and
  // its file goes with the last holder.
  const auto c = *stage.put("c-text");
  EXPECT_EQ(stage.find(a), nullptr);
  EXPECT_EQ(text_of(held), "a-text");
  const auto a_file = held->path;
  held.reset();
  EXPECT_FALSE(std::filesystem::exists(a_file));
  EXPECT_EQ(text_of(stage.find(b)), "b-text");

  stage.drop(b);
  EXPECT_EQ(stage.find(b), nullptr);
  // Only c remains: a was pushed out and b was dropped.
  EXPECT_EQ(stage.size(), 1u);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stage.find(c), nullptr) << "a text older than the age limit is gone";
  EXPECT_EQ(stage.size(), 0u);
}

}  // namespace
}  // namespace tavrix::core::db
