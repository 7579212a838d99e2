/*
 * Checks resolve_app_paths by changing the process's environment and comparing the folders it
 * answers. EnvGuard makes each change and undoes it on leaving the scope, so that neither the next
 * table row nor the next test sees it. The environment is shared by the whole process, so these
 * tests must not run beside other threads that use it.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

// Sets variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Just the first set() of a name saves the old value; a second one would otherwise record the
    // test's own value as the one to restore.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied at once, because setenv may invalidate the pointer getenv gave. nullopt records
      // that the variable was unset, which differs from empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AppPathsLinux, FoldersFollowTheXdgVariablesWithHomeDefaults) {
  using V = std::optional<std::string>;
  struct Case {
    V data, cache, config;
    const char *log_dir, *data_dir, *cache_dir, *config_dir;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/home/u/.local/share/io.t/logs", "/home/u/.local/share/io.t",
       "/home/u/.cache/io.t", "/home/u/.config/io.t"},
      {"/xd", "/xc", "/xk", "/xd/io.t/logs", "/xd/io.t", "/xc/io.t", "/xk/io.t"},
      // Empty or relative values are ignored.
      {"", "rel/cache", "/xk", "/home/u/.local/share/io.t/logs", "/home/u/.local/share/io.t",
       "/home/u/.cache/io.t", "/xk/io.t"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("XDG_CONFIG_HOME", c.config);
    auto p = resolve_app_paths("io.t");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->log_dir, c.log_dir);
    EXPECT_EQ(p->data_dir, c.data_dir);
    // No column of its own in the table: local_data_dir equals data_dir on Linux.
    EXPECT_EQ(p->local_data_dir, c.data_dir);
    EXPECT_EQ(p->cache_dir, c.cache_dir);
    EXPECT_EQ(p->config_dir, c.config_dir);
  }
}

TEST(AppPathsLinux, ExecutableFolderAndIdentifierChecks) {
  auto p = resolve_app_paths("io.velmonet.tavrix");
  ASSERT_TRUE(p) << p.error();
  // exe_dir is the folder of the running process, so this holds only while the test binary is
  // named platform_tests.
  EXPECT_TRUE(std::filesystem::exists(p->exe_dir / "platform_tests")) << p->exe_dir;
  for (const char* bad : {"", "..", "a/b"}) {
    auto r = resolve_app_paths(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("invalid application identifier `") + bad + "`");
  }
}

TEST(AppPathsLinux, WithoutHomeFallsBackToThePasswordDatabase) {
  EnvGuard env;
  // With both variables unset, home_dir() has to ask getpwuid_r. For a home of /root, data_dir
  // becomes /root/.local/share/io.t, which gives the "io.t" and "share" checked below.
  env.set("HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  auto p = resolve_app_paths("io.t");
  // The user running the tests has an entry with a home folder (root's is /root).
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->data_dir.is_absolute());
  EXPECT_EQ(p->data_dir.filename(), "io.t");
  EXPECT_EQ(p->data_dir.parent_path().filename(), "share");
}

}  // namespace
}  // namespace tavrix::platform
