/*
 * Feeds a table of addresses to resolve_database_url and compares the whole resulting path or the
 * whole error text; the folder is only a name and need not exist.
 */
#include "core/db/database_url.hpp"

#include <gtest/gtest.h>

namespace tavrix::core::db {
namespace {

TEST(DatabaseUrl, OnlyFilesInsideTheConfigFolder) {
  const std::filesystem::path config = "/cfg/io.t";
  struct Case {
    const char* url;
    // The expected path where ok is true, the expected error text otherwise.
    const char* path_or_error;
    bool ok;
  };
  // "sqlite::memory:" leaves ":memory:" after the scheme, so the colon check refuses it.
  const Case cases[] = {
      {"sqlite:data.db", "/cfg/io.t/data.db", true},
      {"sqlite:sub/other.db", "/cfg/io.t/sub/other.db", true},
      {"sqlite:", "database address outside the application folder: sqlite:", false},
      {"sqlite:../data.db", "database address outside the application folder: sqlite:../data.db", false},
      {"sqlite:a/../../x.db", "database address outside the application folder: sqlite:a/../../x.db", false},
      {"sqlite:/etc/passwd", "database address outside the application folder: sqlite:/etc/passwd", false},
      {"sqlite:C:\\x.db", "database address outside the application folder: sqlite:C:\\x.db", false},
      {"sqlite::memory:", "database address outside the application folder: sqlite::memory:", false},
      {"mysql://h/db", "unsupported database address: mysql://h/db", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_database_url(c.url, config);
    // Has to stop the test on a mismatch: the next line reads the value or the error according to
    // the expected outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? r->string() : r.error(), c.path_or_error) << c.url;
  }
}

}  // namespace
}  // namespace tavrix::core::db
