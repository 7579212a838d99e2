/*
 * Drives the SQL plugin with the named calls and JSON arguments a page would send, against real
 * SQLite files in a temporary folder. The fixture joins a runtime, a stage for large texts and the
 * service, and loads the database before a test body starts, since statements on a database that
 * is not loaded are refused. Tests compare the JSON answers or look past the service at the file,
 * the folder or a second connection. The last two build their own service to steer the migration
 * step.
 */
#include "shell/plugins/sql/sql_service.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/migrations.hpp"
#include "core/db/sqlite.hpp"
#include "core/logging/app_log.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/plugin_call_driver.hpp"
#include "support/temp_dir.hpp"
#include "util/async.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDb = "sqlite:data.db";

// Members are built top to bottom and destroyed in reverse, so their order matters: the service
// takes the folder, the executor and the stage, and the page driver takes the service. Moving one
// below its user would hand over an object that does not exist yet.
struct SqlFixture : ::testing::Test {
  test::TempDir dir;
  fs::path config = dir.path() / "config";  // created by the first load
  util::Runtime runtime{1, 4};
  std::shared_ptr<core::db::StagedTexts> staged = std::make_shared<core::db::StagedTexts>(dir.path() / "staged");
  SqlService service{config,
                     {{kDb,
                       [](const fs::path& file) -> util::Status {
                         auto db = core::db::open_and_migrate(file);
                         if (!db) return util::error(db.error());
                         return {};
                       }}},
                     runtime.blocking_executor(), staged};
  test::PluginCallDriver page{service, "sql"};

  void SetUp() override { ASSERT_EQ(page.call("load", {{"db", kDb}}).value, kDb); }

  fs::path config_dir_file() const { return config / "data.db"; }

  // A braced list of plain values such as {"id1", "big"} arrives as a JSON array, one item per
  // question mark in the query. Left out, it is an empty array.
  test::PluginAnswer execute(const std::string& query, json values = json::array()) {
    return page.call("execute", {{"db", kDb}, {"query", query}, {"values", std::move(values)}});
  }
  test::PluginAnswer select(const std::string& query, json values = json::array()) {
    return page.call("select", {{"db", kDb}, {"query", query}, {"values", std::move(values)}});
  }
};

TEST_F(SqlFixture, LoadAppliesTheMigrationsInTheConfigurationFolder) {
  EXPECT_TRUE(fs::exists(config / "data.db"));
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM subscriptions").value, json::parse(R"([{"n":0}])"));
  // A second load (the other window) answers the same name on the same connection.
  EXPECT_EQ(page.call("load", {{"db", kDb}}, "sing-box-log").value, kDb);
}

TEST_F(SqlFixture, ValuesStayDataWhateverTheyHold) {
  ASSERT_TRUE(execute("CREATE TABLE x (v TEXT)").ok);
  const std::string attack = "'); DROP TABLE x; --";
  auto inserted = execute("INSERT INTO x (v) VALUES (?)", {attack});
  ASSERT_TRUE(inserted.ok) << inserted.value;
  EXPECT_EQ(inserted.value, json::parse(R"({"rowsAffected":1,"lastInsertId":1})"));
  EXPECT_EQ(select("SELECT v FROM x WHERE v = ?", {attack}).value, json::array({{{"v", attack}}}));

  // Statements are never glued together: a second statement in one call is refused, unrun.
  auto glued = execute("INSERT INTO x (v) VALUES ('a'); DROP TABLE x");
  EXPECT_FALSE(glued.ok);
  EXPECT_EQ(glued.error(), "only one statement may be run at a time");
  // Still 1 row: had the first half run there would be 2, had the second run the table would be
  // gone.
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM x").value, json::parse(R"([{"n":1}])"));
}

// The import's statements with a configuration the back end staged: a large one is stored
// intact through the page's "update, else insert", leaves the stage once stored, and its pages
// go back to the file system when the subscription is deleted (the page's delete statements).
TEST_F(SqlFixture, StagedConfigurationIsStoredIntactAndItsPagesGoWithTheDelete) {
  std::string text = R"({"outbounds":[)";
  // Grows to at least 8 MiB (8 << 20 = 8388608 bytes). The comma goes before each item but the
  // first, so the text stays valid JSON.
  for (int i = 0; text.size() < (8u << 20); ++i) {
    text += (i != 0 ? "," : "") + fmt::format(R"({{"tag":"node-{}","type":"shadowsocks","password":"p{}"}})", i, i);
  }
  text += "]}";
  const std::string key = *staged->put(text);
  // The page sends this small marker in place of the text; the service looks the key up in the
  // stage and binds the text it finds.
  const json value = {{"staged_text", key}};
  const fs::path file = config_dir_file();
  const auto empty_size = fs::file_size(file);

  ASSERT_TRUE(execute("BEGIN").ok);
  ASSERT_TRUE(execute("INSERT INTO subscriptions (identifier, name) VALUES (?, ?)", {"id1", "big"}).ok);
  auto updated = execute("UPDATE subscription_configs SET config_content = ? WHERE identifier = ?", {value, "id1"});
  ASSERT_TRUE(updated.ok) << updated.value;
  // No row for id1 exists yet, so the update matches nothing and the page falls back to the
  // insert. That insert sends the same key, which is why the text must still be staged.
  EXPECT_EQ(updated.value["rowsAffected"], 0);
  ASSERT_TRUE(staged->find(key)) << "a statement that changed nothing leaves the text staged";
  auto inserted = execute("INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)", {"id1", value});
  ASSERT_TRUE(inserted.ok) << inserted.value;
  ASSERT_TRUE(execute("COMMIT").ok);
  EXPECT_EQ(staged->find(key), nullptr) << "once stored the text leaves the stage";
  EXPECT_TRUE(fs::is_empty(dir.path() / "staged")) << "and its file goes with it";

  // The comparison runs inside SQLite, so the answer is one small row instead of 8 MiB. typeof
  // tells text from a blob; length counts characters, which equals text.size() because the text is
  // plain ASCII.
  auto rows = select("SELECT typeof(config_content) AS t, length(config_content) AS n, config_content = ? AS same "
                     "FROM subscription_configs WHERE identifier = ?",
                     {text, "id1"});
  EXPECT_EQ(rows.value, json::parse(fmt::format(R"([{{"t":"text","n":{},"same":1}}])", text.size())));
  // The row exists now, so this update would match; but the insert used the key up, and the call
  // must fail instead of storing the marker or an empty value.
  auto again = execute("UPDATE subscription_configs SET config_content = ? WHERE identifier = ?", {value, "id1"});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error(), fmt::format("the staged text {} is gone", key));

  EXPECT_GT(fs::file_size(file), text.size());
  ASSERT_TRUE(execute("DELETE FROM subscriptions WHERE identifier = ?", {"id1"}).ok);
  // The first delete already removes this row through the foreign key's cascade; the page sends
  // both, and a delete that matches nothing still succeeds.
  ASSERT_TRUE(execute("DELETE FROM subscription_configs WHERE identifier = ?", {"id1"}).ok);
  ASSERT_TRUE(execute("PRAGMA incremental_vacuum").ok);
  EXPECT_LT(fs::file_size(file), empty_size + (1u << 20));
}

TEST_F(SqlFixture, StatementsStayInsideTheDatabaseFile) {
  // Another SQLite file of the user's, such as the web engine's history.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  {
    auto other = core::db::Database::open(elsewhere / "History");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->exec("CREATE TABLE urls (url TEXT); INSERT INTO urls VALUES ('https://example.com/');").ok());
  }
  // Paths come in as bound values, and once joined from an expression, so a refusal that looked at
  // literal text in the query would not be enough.
  struct Case {
    const char* query;
    json values;
  } cases[] = {
      {"ATTACH DATABASE ? AS history", {(elsewhere / "History").string()}},
      {"ATTACH ? AS dropped", {(elsewhere / "dropped.db").string()}},
      {"ATTACH 'file:' || ? || '?mode=rwc' AS dropped", {(elsewhere / "uri.db").string()}},
      {"VACUUM INTO ?", {(elsewhere / "copy.db").string()}},
      {"VACUUM main INTO ?", {(elsewhere / "copy2.db").string()}},
      {"DETACH DATABASE history", json::array()},
      {"SELECT load_extension(?)", {(elsewhere / "evil.so").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = execute(c.query, c.values);
    EXPECT_FALSE(a.ok) << a.value;
    EXPECT_FALSE(select(c.query, c.values).ok);
  }
  EXPECT_EQ(select("SELECT name FROM pragma_database_list ORDER BY seq").value,
            json::parse(R"([{"name":"main"}])"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename());
  // None of dropped.db, uri.db, copy.db or copy2.db was made; a statement that failed after
  // creating its file would show up here.
  EXPECT_EQ(left, std::vector<fs::path>{"History"});
  // The database's own work goes on.
  EXPECT_TRUE(execute("INSERT INTO subscriptions (identifier) VALUES (?)", {"a"}).ok);
}

// What a script could use to reach the process's memory or the schema's guards is refused: the
// fts3 tokenizer pointer (a library address out, a pointer of the script's in, then used by an
// fts3 table), virtual tables, and the schema pragmas.
TEST_F(SqlFixture, NoPointersNoVirtualTablesNoSchemaWrites) {
  // The probe: first the address of the built-in tokenizer, then a pointer of the script's own.
  auto leak = select("SELECT hex(fts3_tokenizer('simple')) AS p");
  EXPECT_FALSE(leak.ok) << leak.value;
  auto planted = select("SELECT fts3_tokenizer('mine', x'4141414141414141') AS p");
  ASSERT_FALSE(planted.ok) << "the pointer was taken: the table below would crash";
  EXPECT_EQ(planted.error(), "not authorized to use function: fts3_tokenizer");
  struct Case {
    const char* query;
  } cases[] = {
      {"CREATE VIRTUAL TABLE t USING fts3(body, tokenize=mine)"},
      {"CREATE VIRTUAL TABLE t USING fts3(body)"},
      {"CREATE VIRTUAL TABLE t USING fts4(body)"},
      {"CREATE VIRTUAL TABLE t USING fts5(body)"},
      {"CREATE VIRTUAL TABLE t USING rtree(id, x0, x1)"},
      {"PRAGMA writable_schema=ON"},
      {"PRAGMA writable_schema = 1"},
      {"PRAGMA main.WRITABLE_SCHEMA=ON"},
      {"PRAGMA trusted_schema=ON"},
  };
  for (const auto& c : cases) {
    auto a = execute(c.query);
    EXPECT_FALSE(a.ok) << c.query << " " << a.value;
    if (!a.ok) {
      // An SQLite built without a module such as rtree would answer "no such module"; asking for
      // this text keeps such a failure from passing as a refusal.
      EXPECT_EQ(a.error(), "not authorized") << c.query;
    }
  }
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 't'").value, json::parse(R"([{"n":0}])"));
  // The page's own work goes on, its pragmas too.
  EXPECT_TRUE(execute("INSERT INTO subscriptions (identifier) VALUES (?)", {"a"}).ok);
  EXPECT_EQ(select("PRAGMA foreign_keys").value, json::parse(R"([{"foreign_keys":1}])"));
}

// The casts give the POSIX mode bits: 0600 and 0700 leave group and others nothing. The folder
// counts too because SQLite puts its journal files beside the database.
TEST_F(SqlFixture, TheDatabaseIsTheUsersAlone) {
  EXPECT_EQ(static_cast<int>(fs::status(config / "data.db").permissions()), 0600);
  EXPECT_EQ(static_cast<int>(fs::status(config).permissions()), 0700);
}

TEST_F(SqlFixture, ColumnTypesAsJson) {
  ASSERT_TRUE(execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, b BLOB, f INTEGER)").ok);
  ASSERT_TRUE(execute("INSERT INTO t VALUES (?, ?, ?, ?, X'0102FF', ?)", {1700000000000, 1.5, "文本", nullptr, true}).ok);
  auto rows = select("SELECT * FROM t");
  ASSERT_TRUE(rows.ok) << rows.value;
  // SQLite has no boolean type, so true comes back as 1. A blob becomes a list of byte values:
  // X'0102FF' gives [1,2,255].
  EXPECT_EQ(rows.value, json::parse(R"([{"i":1700000000000,"r":1.5,"s":"文本","n":null,"b":[1,2,255],"f":1}])"));

  auto updated = execute("UPDATE t SET s = ? WHERE i > ?", {"x", 0});
  EXPECT_EQ(updated.value.at("rowsAffected"), 1);
}

TEST_F(SqlFixture, ForeignKeysAreEnforced) {
  auto orphan = execute("INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)", {"nope", "{}"});
  EXPECT_FALSE(orphan.ok);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(execute("INSERT INTO subscriptions (identifier, name) VALUES (?, ?)", {"abc", "n"}).ok);
  ASSERT_TRUE(execute("INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)", {"abc", "{}"}).ok);
  ASSERT_TRUE(execute("DELETE FROM subscriptions WHERE identifier = ?", {"abc"}).ok);
  EXPECT_EQ(select("SELECT * FROM subscription_configs").value, json::array());  // the cascade
}

TEST_F(SqlFixture, TransactionSentAsSeparateCallsStaysOnItsConnectionInOrder) {
  ASSERT_TRUE(execute("CREATE TABLE x (v INTEGER)").ok);
  // A second connection sees committed data only, which makes it the witness for what the
  // service's open transaction has not yet published.
  auto other_connection = core::db::Database::open(config / "data.db");
  ASSERT_TRUE(other_connection.ok());
  auto committed_rows = [&] { return (*other_connection).select("SELECT COUNT(*) AS n FROM x")->at(0).at("n"); };

  // Sent without waiting, as a page's queue does: they must run one after the other, in order.
  std::vector<std::future<test::PluginAnswer>> calls;
  // start returns a future without waiting, so the 21 calls can be under way together. An insert
  // that overtook BEGIN or ran on another connection would commit by itself and show in the
  // outside count below.
  calls.push_back(page.start("execute", {{"db", kDb}, {"query", "BEGIN"}}));
  for (int i = 0; i < 20; ++i)
    calls.push_back(page.start("execute", {{"db", kDb}, {"query", "INSERT INTO x VALUES (?)"}, {"values", {i}}}));
  for (auto& c : calls) {
    auto a = c.get();
    EXPECT_TRUE(a.ok) << a.value;
  }
  // The connection sees its own uncommitted rows, so 20 here and 0 outside together prove one open
  // transaction.
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM x").value, json::parse(R"([{"n":20}])"));
  EXPECT_EQ(committed_rows(), 0);  // not visible outside before COMMIT

  ASSERT_TRUE(execute("ROLLBACK").ok);
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM x").value, json::parse(R"([{"n":0}])"));

  ASSERT_TRUE(execute("BEGIN").ok);
  ASSERT_TRUE(execute("INSERT INTO x VALUES (?)", {7}).ok);
  ASSERT_TRUE(execute("COMMIT").ok);
  EXPECT_EQ(committed_rows(), 1);
}

// Messages are compared in full because they are what the page gets. SQLite would read a parameter
// without a value as NULL; the service refuses it, so SELECT ?, ? with one value names parameter
// 2.
TEST_F(SqlFixture, ErrorsAreClear) {
  struct Case {
    const char* op;
    json args;
    const char* error;
  } cases[] = {
      {"execute", {{"db", kDb}, {"query", "SELEKT 1"}}, "near \"SELEKT\": syntax error"},
      {"select", {{"db", kDb}, {"query", "SELECT * FROM nope"}}, "no such table: nope"},
      {"select", {{"db", kDb}, {"query", "SELECT ?, ?"}, {"values", {1}}}, "query parameter 2 has no value (1 given)"},
      {"select", {{"db", kDb}, {"query", "SELECT 1"}, {"values", "1"}},
       "invalid args `values` for command `select`: expected a list"},
      {"select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}, "database sqlite:other.db is not loaded"},
      {"execute", {{"db", kDb}}, "invalid args `query` for command `execute`: expected a string"},
  };
  for (const auto& c : cases) {
    auto a = page.call(c.op, c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.error(), c.error) << c.args;
  }
  for (const char* url : {"sqlite:../data.db", "sqlite:/etc/data.db", "mysql://x"}) {
    auto a = page.call("load", {{"db", url}});
    EXPECT_FALSE(a.ok) << url;
  }
}

TEST_F(SqlFixture, CloseEndsTheConnection) {
  // Sent before BEGIN, so the table is committed at once and outlives the close.
  ASSERT_TRUE(execute("CREATE TABLE x (v INTEGER)").ok);
  ASSERT_TRUE(execute("BEGIN").ok);
  ASSERT_TRUE(execute("INSERT INTO x VALUES (1)").ok);
  EXPECT_EQ(page.call("close", {{"db", kDb}}).value, true);  // the open transaction is rolled back
  EXPECT_EQ(page.call("close", {{"db", kDb}}).value, false);
  EXPECT_EQ(select("SELECT 1").error(), "database sqlite:data.db is not loaded");
  ASSERT_EQ(page.call("load", {{"db", kDb}}).value, kDb);
  // 0 rows and not "no such table": the insert is gone, the table stayed.
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM x").value, json::parse(R"([{"n":0}])"));
}

TEST(SqlLoad, AFailedMigrationFailsTheLoadAndALaterLoadTriesAgain) {
  test::TempDir dir;
  util::Runtime runtime{1, 1};
  int runs = 0;
  SqlService service{dir.path(),
                     {{kDb,
                       [&](const fs::path&) -> util::Status {
                         if (++runs == 1) return util::error("migration 1 was changed");
                         return {};
                       }}},
                     runtime.blocking_executor()};
  test::PluginCallDriver page{service, "sql"};
  test::LogCapture log;
  auto first = page.call("load", {{"db", kDb}});
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error(), "migrating sqlite:data.db failed: migration 1 was changed");
  // Reported in the application log as well.
  auto logged = log.matching("velmo_sing_box_lib::shell::plugins::sql", "loading sqlite:data.db failed");
  ASSERT_EQ(logged.size(), 1u);
  // The capture alone does not show that the record would be kept, so the application log's own
  // filter is asked with its target and level.
  EXPECT_TRUE(core::logging::accepts(logged[0].target, logged[0].level));
  EXPECT_EQ(page.call("select", {{"db", kDb}, {"query", "SELECT 1"}}).error(), "database sqlite:data.db is not loaded");
  EXPECT_EQ(page.call("load", {{"db", kDb}}).value, kDb);
  EXPECT_EQ(page.call("select", {{"db", kDb}, {"query", "SELECT 1 AS one"}}).value, json::parse(R"([{"one":1}])"));
}

// The database is created at start off the calling (GUI) thread: the preparation runs on the
// database's queue, and a page's load or statement asked for meanwhile waits for it to end.
TEST(SqlPrepare, RunsOffTheCallersThreadAheadOfThePagesFirstUse) {
  test::TempDir dir;
  util::Runtime runtime{1, 4};
  // Counts runs of the function given to the service; the preparation below migrates by its own
  // call and does not add to it. Atomic because that function runs on another thread.
  std::atomic<int> migrations{0};
  SqlService service{dir.path(),
                     {{kDb,
                       [&](const fs::path& file) -> util::Status {
                         migrations += 1;
                         auto db = core::db::open_and_migrate(file);
                         if (!db) return util::error(db.error());
                         return {};
                       }}},
                     runtime.blocking_executor()};
  test::PluginCallDriver page{service, "sql"};

  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  std::atomic<bool> prepared{false};
  // The work refers to locals of this test, so it has to end before they do; waiting for the load
  // further down sees to that. Run on the calling thread, released.wait() would block for good.
  service.prepare(kDb, [&] {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();  // a slow disk: the caller must not wait for this
    auto db = core::db::open_and_migrate(dir.path() / "data.db");
    prepared = db.ok();
  });
  // prepare() came back although the work has not ended.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  auto load = page.start("load", {{"db", kDb}});
  auto select = page.start("select", {{"db", kDb}, {"query", "SELECT COUNT(*) AS n FROM subscriptions"}});
  // A timeout is the wanted result: the load is still queued behind the preparation.
  EXPECT_EQ(load.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  auto loaded = load.get();
  EXPECT_TRUE(loaded.ok) << loaded.value;
  EXPECT_TRUE(prepared);
  EXPECT_EQ(select.get().value, json::parse(R"([{"n":0}])"));
  EXPECT_EQ(migrations, 1);  // the page's load checks the migrations once more, after the preparation
}

}  // namespace
}  // namespace tavrix::shell::plugins
