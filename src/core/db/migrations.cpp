/*
 * Holds the schema's statement texts and brings a database file up to them at open. The runner
 * first loads the checksums recorded in the file, compares them with the texts in the list, and
 * only then runs the entries that have no record. An entry normally shares one transaction with
 * its record, so both land or neither does; one marked outside_transaction runs bare and is
 * recorded afterwards.
 */
#include "core/db/migrations.hpp"

#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/file_digest.hpp"

#include "util/log.hpp"

namespace tavrix::core::db {
namespace {

// Runs at every open; IF NOT EXISTS keeps the records already there. checksum holds the 32 raw
// digest bytes and installed_on the seconds since 1970.
constexpr std::string_view kRecordTable = R"sql(
CREATE TABLE IF NOT EXISTS _tavrix_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    checksum BLOB NOT NULL,
    installed_on INTEGER NOT NULL
);
)sql";

}  // namespace

// Any edit, even to a comment or a line break, changes the checksum and makes open_and_migrate
// refuse databases that have version 1 recorded. A schema change belongs in a new entry of
// kMigrations.
const std::string_view kCreateInitialTablesSql =
    "\n"
    "CREATE TABLE subscriptions (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    identifier TEXT NOT NULL UNIQUE,  -- 唯一标识符，自动生成的UUID hex值\n"
    "    name TEXT,                        -- 订阅名称\n"
    "    used_traffic INTEGER DEFAULT 0,   -- 已用流量(字节)，默认值为0\n"
    "    total_traffic INTEGER DEFAULT 1,  -- 总流量(字节)，默认值为1\n"
    "    subscription_url TEXT,            -- 订阅地址\n"
    "    official_website TEXT,            -- 官网地址\n"
    "    expire_time INTEGER DEFAULT (strftime('%s', 'now', '+30 days')),  -- 过期时间，默认为30天后\n"
    "    last_update_time INTEGER DEFAULT (strftime('%s', 'now'))          -- 最近更新时间，默认为当前时间\n"
    ");\n"
    "-- 创建配置文件表\n"
    "CREATE TABLE subscription_configs (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    identifier TEXT NOT NULL,         -- 对应subscriptions表的identifier\n"
    "    config_content TEXT,              -- YAML格式的配置文件内容\n"
    "    FOREIGN KEY (identifier) REFERENCES subscriptions(identifier) ON DELETE CASCADE\n"
    ");\n"
    "\n"
    "-- 确保外键约束生效\n"
    "PRAGMA foreign_keys = ON;\n";

const std::string_view kIncrementalVacuumSql = "PRAGMA auto_vacuum = INCREMENTAL;\nVACUUM;\n";

namespace {
// Entries run in array order, not sorted by version, so a new one goes at the end.
const Migration kMigrations[] = {
    {1, "create_initial_tables", kCreateInitialTablesSql},
    {2, "incremental_vacuum", kIncrementalVacuumSql, true},
};

constexpr std::string_view kTarget = "velmo_sing_box_lib::app::plugins";

// Inserts the row that marks a migration as applied. It opens no transaction of its own; the
// caller decides whether the row commits together with the migration's statements.
util::Status record(Database& db, const Migration& m) {
  auto st = db.prepare(
      "INSERT INTO _tavrix_migrations (version, description, checksum, installed_on) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st) return util::error(st.error());
  const auto sum = sha256(m.sql);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto s = st->bind(1, m.version); !s) return util::error(s.error());
  if (auto s = st->bind(2, m.description); !s) return util::error(s.error());
  if (auto s = st->bind_blob(3, std::vector<std::uint8_t>(sum.begin(), sum.end())); !s) return util::error(s.error());
  if (auto s = st->bind(4, std::int64_t{now}); !s) return util::error(s.error());
  // One step completes the INSERT. The primary key makes a second record of the same version fail
  // here.
  if (auto r = st->step(); !r) return util::error(r.error());
  return {};
}
}  // namespace

std::span<const Migration> app_migrations() { return kMigrations; }

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return platform::sha256_bytes(bytes); }

util::Result<Database> open_and_migrate(const std::filesystem::path& file,
                                        std::span<const Migration> migrations) {
  auto db = Database::open(file);
  if (!db) return db;
  if (auto s = db->exec(kRecordTable); !s) {
    return util::error(fmt::format("cannot create the migration record table: {}", s.error()));
  }

  std::map<std::int64_t, std::vector<std::uint8_t>> recorded;
  {
    // The inner block finalizes this statement before any migration runs; VACUUM refuses to work
    // while another statement is still in progress.
    auto st = db->prepare("SELECT version, checksum FROM _tavrix_migrations ORDER BY version");
    if (!st) return util::error(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return util::error(row.error());
      if (!*row) break;
      recorded[st->column_int64(0)] = st->column_blob(1);
    }
  }

  // Check every recorded migration before applying anything.
  for (const auto& m : migrations) {
    // Only versions in the given list are compared, so a recorded version that the list lacks does
    // not stop the open.
    auto it = recorded.find(m.version);
    if (it == recorded.end()) continue;
    const auto sum = sha256(m.sql);
    if (it->second != std::vector<std::uint8_t>(sum.begin(), sum.end())) {
      return util::error(
          fmt::format("migration {} was previously applied but has been modified", m.version));
    }
  }

  for (const auto& m : migrations) {
    // With version 1 recorded and versions 1 and 2 in the list, only 2 gets past this line.
    if (recorded.contains(m.version)) continue;
    if (m.outside_transaction) {
      // Not undone by a rollback, but harmless to run again: a failure is retried next time.
      if (auto s = db->exec(m.sql); !s) {
        util::log::warn(kTarget, "migration {} ({}) failed, tried again at the next open: {}", m.version,
                        m.description, s.error());
        continue;
      }
      // A failed record, unlike a failed statement above, does stop the open.
      if (auto s = record(*db, m); !s) return util::error(s.error());
      continue;
    }
    // Each early return below destroys tx uncommitted, which rolls back whatever part of the
    // migration had already run.
    auto tx = Transaction::begin(*db);
    if (!tx) return util::error(tx.error());
    if (auto s = db->exec(m.sql); !s) {
      return util::error(fmt::format("while executing migration {}: {}", m.version, s.error()));
    }
    // Has to come before the commit, or a crash between the two would leave the tables without a
    // record and the next open would try to create them again.
    if (auto s = record(*db, m); !s) return util::error(s.error());
    if (auto s = tx->commit(); !s) return util::error(s.error());
  }
  // The statement text turns foreign keys on, but inside a transaction that has no effect.
  if (auto s = db->exec("PRAGMA foreign_keys = ON;"); !s) return util::error(s.error());
  return db;
}

}  // namespace tavrix::core::db
