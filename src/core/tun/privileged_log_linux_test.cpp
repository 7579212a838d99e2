#include "core/tun/privileged_log.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/tun/dns_override.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::core::tun {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(PrivilegedLog, AdministratorsOnlyAndCappedAtTwoFiles) {
  test::TempDir dir;
  const fs::path file = dir.path() / "tun-service.log";
  // A log that an earlier version left readable by everyone is closed at this process's first line.
  std::ofstream(file) << "old\n";
  ::chmod(file.c_str(), 0644);
  append_privileged_log(file, "first", 64);
  EXPECT_EQ(mode_of(file), 0600u);
  // 40 bytes a line: every second line moves the file aside, the older copy is dropped.
  for (int i = 0; i < 7; ++i) append_privileged_line(file, std::string(39, static_cast<char>('a' + i)), 64);
  const fs::path older = dir.path() / "tun-service.log.1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(older), 0600u);
  EXPECT_LE(fs::file_size(file), 64u);
  EXPECT_LE(fs::file_size(older), 64u);
  EXPECT_EQ(*util::read_file(file), std::string(39, 'g') + "\n");
  EXPECT_EQ(*util::read_file(older), std::string(39, 'f') + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "tun-service.log.2"));
}

// The elevated helper's DNS log goes to the protected service folder, never to the temporary
// folder; the unelevated application keeps its own in its temporary folder.
TEST(PrivilegedLog, TheElevatedSideWritesNothingToTheTemporaryFolder) {
  test::TempDir dir;
  const fs::path service = dir.path() / "pd" / "Tavrix" / "service";
  fs::create_directories(service);
  fs::create_directories(dir.path() / "tmp");
  ::setenv("ProgramData", (dir.path() / "pd").c_str(), 1);
  ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
  ::setenv("TAVRIX_STANDIN_ELEVATED", "1", 1);
  append_dns_log("restore-dns: ok=1 err=0");
  ::unsetenv("TAVRIX_STANDIN_ELEVATED");
  EXPECT_FALSE(fs::exists(dir.path() / "tmp" / "tavrix-dns.log"));
  auto privileged = util::read_file(service / "tavrix-dns.log");
  ASSERT_TRUE(privileged);
  EXPECT_NE(privileged->find("] restore-dns: ok=1 err=0\n"), std::string::npos);
  EXPECT_EQ(mode_of(service / "tavrix-dns.log"), 0600u);

  append_dns_log("self_elevate: helper exit code = 1");
  auto own = util::read_file(dir.path() / "tmp" / "tavrix-dns.log");
  ASSERT_TRUE(own);
  EXPECT_NE(own->find("] self_elevate: helper exit code = 1\n"), std::string::npos);
  ::unsetenv("ProgramData");
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tavrix::core::tun
