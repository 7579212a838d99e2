#include "platform/free_memory.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

// The web engine's helper processes take the bound from the environment they inherit; a bound the
// user set stands.
TEST(FreeMemoryLinux, ArenaBoundReachesStartedProcessesUnlessTheUserSetOne) {
  struct Case {
    std::optional<std::string> user;
    std::string inherited;
  };
  const Case cases[] = {{std::nullopt, "2"}, {"", "2"}, {"5", "5"}};
  const char* before = std::getenv("MALLOC_ARENA_MAX");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    if (c.user) {
      setenv("MALLOC_ARENA_MAX", c.user->c_str(), 1);
    } else {
      unsetenv("MALLOC_ARENA_MAX");
    }
    limit_heap_arenas(2);
    const char* now = std::getenv("MALLOC_ARENA_MAX");
    EXPECT_EQ(now ? std::string(now) : std::string("(unset)"), c.inherited) << "user's value: " << c.user.value_or("(unset)");
  }
  if (saved) {
    setenv("MALLOC_ARENA_MAX", saved->c_str(), 1);
  } else {
    unsetenv("MALLOC_ARENA_MAX");
  }
}

}  // namespace
}  // namespace tavrix::platform
