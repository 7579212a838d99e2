/*
 * Tests the SQLite wrapper against real database files, a fresh one in a temporary directory for
 * each test. Guards are checked both by asking SQLite for its settings and by trying a forbidden
 * write; binding and transactions are checked by what a later SELECT returns. Each test asserts
 * that open() succeeded before it dereferences the connection.
 */
#include "core/db/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::core::db {
namespace {

using nlohmann::json;

// Every connection, the application's own too, opens with SQLite's guards up, whatever the
// library's build defaults are.
TEST(Sqlite, EveryConnectionOpensWithTheGuardsUp) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error();
  struct Case {
    int op;
    const char* name;
    int want;
  } cases[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, "defensive", 1},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, "fts3 tokenizer", 0},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, "trusted schema", 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, "load extension", 0},
  };
  for (const auto& c : cases) {
    // The -1 passed to sqlite3_db_config asks for the setting without changing it. Starting from
    // -1 also makes an answer that was never written differ from both 0 and 1.
    int now = -1;
    ASSERT_EQ(sqlite3_db_config(db->handle(), c.op, -1, &now), SQLITE_OK) << c.name;
    EXPECT_EQ(now, c.want) << c.name;
  }
  // Defensive mode: even with the pragma let through, the schema table stays read-only.
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  (void)db->exec("PRAGMA writable_schema = ON");
  EXPECT_FALSE(db->exec("UPDATE sqlite_master SET sql = 'CREATE TABLE t (w TEXT)' WHERE name = 't'"));
  EXPECT_EQ(db->select("SELECT sql FROM sqlite_master WHERE name = 't'")->at(0).at("sql"), "CREATE TABLE t (v TEXT)");
}

TEST(Sqlite, ParametersAreBoundByTheirNumber) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error();
  struct Case {
    const char* sql;
    json params;
    json rows_or_error;  // array of rows, or the error text
  };
  // SQLite sees $2 as a name and numbers parameters by first appearance, so in the first case $2
  // has SQLite's index 1. Expecting a = "two" and b = 1 proves that the digits in the name choose
  // the value, not that index.
  const Case cases[] = {
      {"SELECT $2 AS a, $1 AS b", {1, "two"}, json::array({{{"a", "two"}, {"b", 1}}})},
      {"SELECT ?1 AS a, ?1 AS b", {7}, json::array({{{"a", 7}, {"b", 7}}})},
      {"SELECT ? AS a, ? AS b", {nullptr, 2.5}, json::array({{{"a", nullptr}, {"b", 2.5}}})},
      {"SELECT $1 AS a", {true}, json::array({{{"a", 1}}})},
      {"SELECT $1 AS a", {"x'); DROP TABLE y; --"}, json::array({{{"a", "x'); DROP TABLE y; --"}}})},
      {"SELECT $2 AS a", {1}, "query parameter 2 has no value (1 given)"},
      {"SELECT :name AS a", {1}, "unsupported query parameter :name"},
      {"SELECT 1; SELECT 2", json::array(), "only one statement may be run at a time"},
      {"SELECT 1; -- trailing comment", json::array(), json::array({{{"1", 1}}})},
      {"SELEC 1", json::array(), "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    auto r = db->select(c.sql, c.params);
    // A JSON string marks a case that must fail, which cannot be confused with a result because
    // rows come as an array.
    if (c.rows_or_error.is_string()) {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error(), c.rows_or_error.get<std::string>()) << c.sql;
    } else {
      ASSERT_TRUE(r) << c.sql << ": " << r.error();
      EXPECT_EQ(*r, c.rows_or_error) << c.sql;
    }
  }
}

TEST(Sqlite, ExecuteReportsChangesAndTransactionRollsBackUnlessCommitted) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"));
  auto ins = db->execute("INSERT INTO t (v) VALUES ($1), ($2)", {"a", "b"});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(ins->rows_affected, 2);
  // The table was empty, so the two rows get ids 1 and 2, and the id reported is that of the last
  // one.
  EXPECT_EQ(ins->last_insert_id, 2);
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db->execute("DELETE FROM t"));
  }
  // Counted after the block, once the transaction's destructor has run: inside it the same
  // connection would see its own delete and count 0.
  EXPECT_EQ(db->select("SELECT count(*) AS n FROM t")->at(0)["n"], 2);
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx) << tx.error();
    // Deletes one row of two, so a count of 1 means the commit held, while 2 would mean it was
    // rolled back.
    ASSERT_TRUE(db->execute("DELETE FROM t WHERE id = 1"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db->select("SELECT count(*) AS n FROM t")->at(0)["n"], 1);
}

}  // namespace
}  // namespace tavrix::core::db
