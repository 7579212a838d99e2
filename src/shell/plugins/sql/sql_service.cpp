/*
 * Runs the pages' SQL calls on SQLite databases away from the calling thread. load, run, close and
 * prepare look up or change the list of connections under its mutex, then post the real work to
 * that connection's strand, where the reply is also given. The mutex guards only the list; a
 * connection's database and flag are touched only on its strand. So a database must be loaded
 * before statements reach it, and calls for one connection take effect in the order they were
 * posted.
 */
#include "shell/plugins/sql/sql_service.hpp"

#include <atomic>
#include <vector>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/db/database_url.hpp"
#include "core/db/sqlite.hpp"
#include "platform/free_memory.hpp"
#include "shell/plugins/fs/fs_paths.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::plugins::sql";

// A missing or null `values` means a statement without parameters and gives an empty list.
util::Result<nlohmann::json> values_of(const nlohmann::json& args, std::string_view op) {
  auto it = args.find("values");
  if (it == args.end() || it->is_null()) return nlohmann::json::array();
  if (!it->is_array()) return util::error(fmt::format("invalid args `values` for command `{}`: expected a list", op));
  return *it;
}

// The key of a value {"staged_text": key}.
std::optional<std::string> staged_key(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("staged_text");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// 4 MiB, that is 4,194,304 bytes; a text of exactly this size already counts as large.
constexpr std::size_t kLargeText = 4u << 20;

}  // namespace

// One database's connection and the queue its statements run in. The connection is touched only
// on the strand.
struct SqlService::Connection {
  // Each connection has its own strand on the shared executor, so one database's statements run in
  // turn while different databases can run side by side.
  explicit Connection(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  core::db::Database db;
  // A large staged text was stored: the statement after it (the transaction's end) gives the
  // room it leaves back to the system too.
  bool return_memory_after_next = false;
};

SqlService::SqlService(fs::path config_dir, std::map<std::string, Migrate> migrations, asio::any_io_executor blocking,
                       std::shared_ptr<core::db::StagedTexts> staged)
    : config_dir_(std::move(config_dir)),
      migrations_(std::move(migrations)),
      blocking_(std::move(blocking)),
      connections_(std::make_shared<Connections>()),
      staged_(std::move(staged)) {}

SqlService::~SqlService() = default;

void SqlService::load(PluginCall& call) {
  auto name = string_arg(call.args, "db", "load");
  if (!name) return call.reply.fail(name.error());
  // The address is resolved before the list is touched, so a bad one leaves no entry behind.
  auto file = core::db::resolve_database_url(*name, config_dir_);
  if (!file) return call.reply.fail(file.error());

  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connections_->mu);
    auto& slot = connections_->by_name[*name];
    // Loads of the same name that arrive together share this connection and its strand; the later
    // one then finds the database open and skips migration.
    if (!slot) slot = std::make_shared<Connection>(blocking_);
    conn = slot;
  }
  Migrate migrate;
  if (auto it = migrations_.find(*name); it != migrations_.end()) migrate = it->second;

  // The work holds copies and shared pointers but not `this`, because it may run after the service
  // is gone.
  asio::post(conn->strand, [all = connections_, conn, name = *name, file = *file, migrate, reply = call.reply] {
    if (conn->db.is_open()) return reply.ok(name);  // loaded before (by this page or another)
    // The inner lambda turns each failing step into one Result, so the clean-up below is written
    // once. The order matters: the folder must exist before the file, the migration ends before
    // this connection opens, and confine_to_file succeeds before any page statement can use the
    // database.
    auto opened = [&]() -> util::Result<core::db::Database> {
      if (auto st = util::create_directories(file.parent_path(), util::FileAccess::OwnerOnly); !st)
        return util::error(st.error());
      if (migrate) {
        if (auto st = migrate(file); !st) return util::error(fmt::format("migrating {} failed: {}", name, st.error()));
      }
      auto db = core::db::Database::open(file);
      if (!db) return db;
      if (auto st = db->confine_to_file(); !st) return util::error(st.error());
      return db;
    }();
    if (!opened) {
      // Forget the failed connection so that a later load tries again.
      {
        std::lock_guard lock(all->mu);
        // The entry is erased only if it is still this connection; after a close and a new load
        // the name may belong to another one.
        if (auto it = all->by_name.find(name); it != all->by_name.end() && it->second == conn) all->by_name.erase(it);
      }
      util::log::error(kTarget, "loading {} failed: {}", name, opened.error());
      return reply.fail(opened.error());
    }
    conn->db = std::move(*opened);
    {
      // A failed load queued before this one may have taken the connection off the list.
      std::lock_guard lock(all->mu);
      auto& slot = all->by_name[name];
      if (!slot) slot = conn;
    }
    reply.ok(name);
  });
}

// Arguments are checked on the caller's thread and fail at once; errors of the statement itself
// are answered from the strand.
void SqlService::run(PluginCall& call, bool select) {
  const char* op = select ? "select" : "execute";
  auto name = string_arg(call.args, "db", op);
  if (!name) return call.reply.fail(name.error());
  auto query = string_arg(call.args, "query", op);
  if (!query) return call.reply.fail(query.error());
  auto values = values_of(call.args, op);
  if (!values) return call.reply.fail(values.error());
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connections_->mu);
    if (auto it = connections_->by_name.find(*name); it != connections_->by_name.end()) conn = it->second;
  }
  if (!conn) return call.reply.fail(fmt::format("database {} is not loaded", *name));

  asio::post(conn->strand, [conn, select, name = *name, query = std::move(*query), values = std::move(*values),
                            staged = staged_, reply = call.reply] {
    // Being in the list does not mean being open: prepare and a load still waiting also make
    // entries, and a close queued earlier may have emptied the connection.
    if (!conn->db.is_open()) return reply.fail(fmt::format("database {} is not loaded", name));
    if (select) {
      auto rows = conn->db.select(query, values);
      if (!rows) return reply.fail(rows.error());
      return reply.ok(*rows);
    }
    // The staged texts the values name, held for the statement's run.
    struct Held {
      std::string key;
      std::shared_ptr<const core::db::StagedFile> file;
      core::db::Database::FileText text;
    };
    // All staged texts are looked up before the statement runs, so a missing one fails the call
    // with nothing changed. The shared pointers keep the entries alive until held is cleared.
    std::vector<Held> held;
    for (const auto& v : values) {
      const auto key = staged_key(v);
      if (!key) continue;
      auto file = staged ? staged->find(*key) : nullptr;
      if (!file) return reply.fail(fmt::format("the staged text {} is gone", *key));
      held.push_back(Held{*key, file, {file->path, file->size}});
    }
    // The callback gives the file's text for a staged value and null for an ordinary one. Its
    // pointers into held stay valid because the vector no longer grows.
    auto done = held.empty() ? conn->db.execute(query, values)
                             : conn->db.execute_with_files(query, values, [&held](const nlohmann::json& v) -> const core::db::Database::FileText* {
                                 const auto key = staged_key(v);
                                 if (!key) return nullptr;
                                 for (const auto& h : held) {
                                   if (h.key == *key) return &h.text;
                                 }
                                 return nullptr;
                               });
    // With BEGIN, an INSERT of a 5 MiB staged text and COMMIT, the INSERT sets the flag and the
    // COMMIT returns the memory and clears it. A select has already returned above and leaves the
    // flag alone.
    if (held.empty() && conn->return_memory_after_next) {
      conn->return_memory_after_next = false;
      platform::return_free_memory();
    }
    if (!held.empty()) {
      bool large = false;
      for (const auto& h : held) {
        // A text leaves the stage only when rows changed; after a failure or a statement that
        // matched no row it stays, so the page can try again with the same key.
        if (done && done->rows_affected > 0) staged->drop(h.key);
        large = large || h.file->size >= kLargeText;
      }
      held.clear();
      // The statement's record of a large text is gone: its room goes back to the system.
      if (large) platform::return_free_memory();
      conn->return_memory_after_next = large;
    }
    // The error is answered only now, so that held is released and the flag is updated after a
    // failed statement too.
    if (!done) return reply.fail(done.error());
    reply.ok(Json{{"rowsAffected", done->rows_affected}, {"lastInsertId", done->last_insert_id}});
  });
}

void SqlService::close(PluginCall& call) {
  std::vector<std::shared_ptr<Connection>> closing;
  auto it = call.args.find("db");
  {
    std::lock_guard lock(connections_->mu);
    auto& by_name = connections_->by_name;
    // Without `db`, or with null, every connection in the list is closed. The entries go at once,
    // so a later statement is told the database is not loaded even while older ones still run.
    if (it == call.args.end() || it->is_null()) {
      for (auto& [name, conn] : by_name) closing.push_back(conn);
      by_name.clear();
    } else if (it->is_string()) {
      if (auto c = by_name.find(it->get<std::string>()); c != by_name.end()) {
        closing.push_back(c->second);
        by_name.erase(c);
      }
    } else {
      return call.reply.fail("invalid args `db` for command `close`: expected a string");
    }
  }
  if (closing.empty()) return call.reply.ok(false);
  // Each connection closes after the statements already queued for it; the answer comes when
  // the last one is closed. An open transaction is rolled back by the close.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(closing.size());
  for (auto& conn : closing) {
    asio::post(conn->strand, [conn, remaining, reply = call.reply] {
      conn->db = core::db::Database();
      if (remaining->fetch_sub(1) == 1) reply.ok(true);
    });
  }
}

// Uses the same list entry as load, so a load posted afterwards waits behind this work. It opens
// nothing: until a load succeeds, statements for the name are refused.
void SqlService::prepare(const std::string& name, std::function<void()> work) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connections_->mu);
    auto& slot = connections_->by_name[name];
    if (!slot) slot = std::make_shared<Connection>(blocking_);
    conn = slot;
  }
  // conn is captured to keep the connection alive until the work has run, even if it leaves the
  // list meanwhile.
  asio::post(conn->strand, [conn, work = std::move(work)] { work(); });
}

// True means the operation is known and its answer has been given or will come from a strand.
bool SqlService::handle(PluginCall& call) {
  if (call.op == "load") return load(call), true;
  if (call.op == "execute") return run(call, false), true;
  if (call.op == "select") return run(call, true), true;
  if (call.op == "close") return close(call), true;
  return false;
}

}  // namespace tavrix::shell::plugins
