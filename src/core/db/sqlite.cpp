/*
 * Wraps an SQLite connection, its statements and its transactions in owning objects that report
 * failures as error values. Parameters given as a JSON list enter through prepare_bound, which
 * compiles a single statement and binds the list to it; execute, execute_with_files and select
 * then step it to its end. A Database returned by open already has the hardened settings and
 * foreign keys on. confine_to_file adds limits for a connection that runs a page's statements, so
 * it has to be called before them. A Statement or Transaction owns no connection: it works through
 * the one that made it.
 */
#include "core/db/sqlite.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/zero_pages.hpp"
#include "util/atomic_file.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::db {
namespace {

// Without a handle there is no connection to ask, so the general text for the code has to do.
std::string errmsg(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// "$3" and "?3" name the third value of the parameter list.
std::optional<std::size_t> numbered(const char* name) {
  // Anything but digits after the sign gives nothing: "$3" is 3, while "$3x", ":a" and "$0" are
  // refused. Zero must not pass, because the caller subtracts 1 to index the list.
  if (name == nullptr || (name[0] != '$' && name[0] != '?')) return std::nullopt;
  std::string_view digits(name + 1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

// Every connection: no statement may write the schema or the file behind SQLite's back
// (defensive mode also refuses PRAGMA writable_schema), no full-text tokenizer can be named by
// pointer, and no function or virtual table runs from a schema unless SQLite knows it harmless.
// Each setting is read back: a library that ignores one fails the open.
util::Status harden(sqlite3* db) {
  struct Setting {
    int op;
    int value;
    const char* name;
  };
  static constexpr Setting kSettings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "the fts3 tokenizer pointer"},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "the trusted schema"},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading"},
  };
  for (const auto& s : kSettings) {
    // Starts at a value that matches no setting, so a call that leaves it untouched counts as a
    // failure.
    int now = -1;
    if (sqlite3_db_config(db, s.op, s.value, &now) != SQLITE_OK || now != s.value)
      return util::error(fmt::format("{} cannot be turned {}", s.name, s.value != 0 ? "on" : "off"));
  }
  return {};
}

// The length check comes last: once all of b has matched, a has at least that many characters and
// a[b.size()] is its next one or its end.
bool equals_nocase(const char* a, std::string_view b) {
  return a != nullptr && sqlite3_strnicmp(a, b.data(), static_cast<int>(b.size())) == 0 && a[b.size()] == '\0';
}

// What a page's statements may not do, beyond the settings of every connection: reach another
// file, hand a tokenizer over, create virtual tables, or switch the schema guards off.
int page_authorizer(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      return equals_nocase(a2, "fts3_tokenizer") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      return equals_nocase(a1, "writable_schema") || equals_nocase(a1, "trusted_schema") ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

// Gives up its own statement, then takes the other's and leaves null there, so each handle is
// finalized once. Without the self check, a move onto itself would finalize the statement it
// should keep.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

util::Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return util::error(errmsg(db_, rc));
}

util::Status Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}
util::Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may be a
// temporary.
util::Status Statement::bind(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
// Binds without a copy: the bytes must stay valid and unchanged until the statement is finalized
// or the parameter is bound again.
util::Status Statement::bind_static(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
util::Status Statement::bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
util::Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

util::Status Statement::bind_json(int index, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return bind_null(index);
    case nlohmann::json::value_t::boolean: return bind(index, std::int64_t{value.get<bool>() ? 1 : 0});
    case nlohmann::json::value_t::number_integer: return bind(index, value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. A larger value goes in as a double and may be rounded:
      // 18446744073709551615 becomes 18446744073709551616.0.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return bind(index, static_cast<double>(u));
      return bind(index, static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return bind(index, value.get<double>());
    case nlohmann::json::value_t::string: return bind(index, std::string_view(value.get_ref<const std::string&>()));
    // Lists and objects are stored as their JSON text. The dumped string lives until bind returns,
    // which is enough because bind copies.
    default: return bind(index, std::string_view(value.dump()));
  }
}

// True means a row is ready for the column functions, false that the statement has finished.
util::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return util::error(errmsg(db_, rc));
}

// Makes the statement ready to run again with its bound values kept. After a failed step, SQLite
// returns that step's error here once more.
util::Status Statement::reset() { return check(sqlite3_reset(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "";
}
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after the text, because fetching the text may convert the value and so change its
  // length. Using the length keeps zero bytes inside the text.
  const int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a blob of no bytes as well as for NULL, so both come back as
  // an empty vector.
  return p != nullptr ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

nlohmann::json Statement::column_json(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return column_int64(col);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_TEXT: return column_text(col);
    // Bytes become a list of numbers: the blob 01 FF reads as [1,255].
    case SQLITE_BLOB: return column_blob(col);
    default: return nullptr;
  }
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // The v2 close accepts statements that are still open and releases the connection when the last
  // of them is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

util::Result<Database> Database::open(const std::filesystem::path& file) {
  // Where this fails (no folder), the open below fails too and says why. An in-memory database
  // has no file.
  if (!file.empty() && file != ":memory:")
    static_cast<void>(util::create_file_if_missing(file, util::FileAccess::OwnerOnly));
  // SQLite takes file names in UTF-8 on each platform, hence the copy into a plain char string.
  const auto u8 = file.u8string();
  const std::string name(u8.begin(), u8.end());
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Database db(raw);  // closes the handle on every path
  if (rc != SQLITE_OK) {
    return util::error(fmt::format("cannot open database {}: {}", name, errmsg(raw, rc)));
  }
  // A statement that meets another connection's lock keeps trying for up to 5000 ms before it
  // fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  if (auto s = harden(raw); !s) return util::error(fmt::format("cannot open database {}: {}", name, s.error()));
  // SQLite keeps this setting per connection, so it has to be made at each open.
  if (auto s = db.exec("PRAGMA foreign_keys = ON;"); !s) return util::error(s.error());
  return db;
}

util::Status Database::confine_to_file() {
  if (db_ == nullptr) return util::error("the database is not open");
  // A statement may not reach another file: neither by attaching one (VACUUM INTO attaches its
  // target the same way) nor through an extension.
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
  const int rc = sqlite3_set_authorizer(db_, &page_authorizer, nullptr);
  if (rc != SQLITE_OK) return util::error(errmsg(db_, rc));
  // Starts at 1 so that only an explicit 0 from SQLite counts as turned off.
  int load_extensions = 1;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &load_extensions) != SQLITE_OK ||
      load_extensions != 0)
    return util::error("extension loading cannot be turned off");
  return {};
}

util::Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  // Runs all statements of the text in order and drops their rows. It stops at the first failure;
  // what ran before stays unless the caller has a transaction open.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = err != nullptr ? err : errmsg(db_, rc);
  sqlite3_free(err);
  return util::error(std::move(message));
}

util::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  // Takes ownership at once, so each return below finalizes the statement.
  Statement st(db_, stmt);
  if (rc != SQLITE_OK) return util::error(errmsg(db_, rc));
  // A text with nothing but blanks or comments compiles without an error and without a statement.
  if (stmt == nullptr) return util::error("no statement in the query");
  // Only one statement per call: a second one would otherwise be dropped without a word.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!rest.empty()) {
    sqlite3_stmt* next = nullptr;
    // Compiling the rest tells a comment from a statement: "SELECT 1; -- note" passes, "SELECT 1;
    // SELECT 2" is refused.
    sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    if (next != nullptr) {
      sqlite3_finalize(next);
      return util::error("only one statement may be run at a time");
    }
  }
  return st;
}

// Walks over the statement's parameters, not over the list, so surplus values are ignored and a
// value may be used more than once. Where held is given and knows a value, that text is bound
// without a copy and must outlive the returned statement.
util::Result<Statement> Database::prepare_bound(std::string_view sql, const nlohmann::json& params,
                                                const HeldText* held) {
  if (!params.is_array() && !params.is_null()) return util::error("query parameters must be a list");
  auto st = prepare(sql);
  if (!st) return st;
  const std::size_t given = params.is_array() ? params.size() : 0;
  const int count = sqlite3_bind_parameter_count(st->stmt_);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(st->stmt_, i);
    // A plain "?" has no name and takes the value at its own position. SQLite numbers "$" names by
    // first appearance, so in "VALUES ($2, $1)" parameter 1 is named "$2" and gets the second
    // value.
    std::size_t which = static_cast<std::size_t>(i);
    if (name != nullptr) {
      auto n = numbered(name);
      if (!n) return util::error(fmt::format("unsupported query parameter {}", name));
      which = *n;
    }
    // Checked before the list is indexed; when params is null, given is 0 and the first parameter
    // already ends here.
    if (which > given) {
      return util::error(fmt::format("query parameter {} has no value ({} given)", which, given));
    }
    const auto& value = params[which - 1];
    if (held != nullptr) {
      if (auto text = (*held)(value)) {
        if (auto s = st->bind_static(i, *text); !s) return util::error(s.error());
        continue;
      }
    }
    if (auto s = st->bind_json(i, value); !s) return util::error(s.error());
  }
  return st;
}

util::Result<ExecuteResult> Database::execute(std::string_view sql, const nlohmann::json& params) {
  // The null pointer makes an empty HeldText, which the other overload turns into no lookup at
  // all.
  return execute(sql, params, nullptr);
}

util::Result<ExecuteResult> Database::execute(std::string_view sql, const nlohmann::json& params, const HeldText& held) {
  auto st = prepare_bound(sql, params, held ? &held : nullptr);
  if (!st) return util::error(st.error());
  // Steps to the end even if rows come back, as with a RETURNING clause; those rows are dropped.
  for (;;) {
    auto row = st->step();
    if (!row) return util::error(row.error());
    if (!*row) break;
  }
  return ExecuteResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

namespace {

// Where execute_with_files finds a row again after its statement has ended.
struct ChangedRow {
  std::string table;
  sqlite3_int64 rowid;
};

// SQLite calls this in the middle of a step, when the connection must not be used for other work,
// so it only takes notes. Deleted rows are left out because there is nothing to fill, and other
// schemas because the blobs are opened in "main". The table name is copied, since it need not
// outlive the call.
void collect_changed_row(void* user, int op, const char* db_name, const char* table, sqlite3_int64 rowid) {
  if ((op != SQLITE_INSERT && op != SQLITE_UPDATE) || std::string_view(db_name) != "main") return;
  static_cast<std::vector<ChangedRow>*>(user)->push_back(ChangedRow{table, rowid});
}

// Quotes a name for use in SQL by doubling the quotes inside it: a"b becomes "a""b".
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Stores whole files as column texts without loading one in full. The statement first runs with
// zero bytes of each file's size in place of its text, while a hook notes the rows it inserts or
// updates. Afterwards the columns of those rows are opened as blobs and overwritten in place,
// piece by piece. A blob write cannot change a value's length, which is why the placeholder must
// have the exact size from the start.
util::Result<ExecuteResult> Database::execute_with_files(std::string_view sql, const nlohmann::json& params,
                                                         const FileOf& file_of) {
  // One placeholder of the largest size serves every file (a view of its first bytes each).
  std::uint64_t largest = 0;
  if (params.is_array()) {
    for (const auto& v : params) {
      if (const auto* f = file_of(v)) largest = std::max(largest, f->size);
    }
  }
  std::optional<platform::ZeroPages> zeros;
  if (largest > 0) {
    zeros.emplace(static_cast<std::size_t>(largest));
    if (zeros->data() == nullptr) return util::error(fmt::format("no room for a text of {} bytes", largest));
  }
  std::vector<const FileText*> files;
  // Called for each bound value. It notes which files the statement really uses, each of them
  // once, and answers nothing for ordinary values, which then take the normal way through
  // bind_json.
  const HeldText held = [&](const nlohmann::json& v) -> std::optional<std::string_view> {
    const auto* f = file_of(v);
    if (f == nullptr) return std::nullopt;
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    if (f->size == 0) return std::string_view();
    return std::string_view(zeros->data(), static_cast<std::size_t>(f->size));
  };

  std::vector<ChangedRow> changed;
  ExecuteResult result;
  {
    auto st = prepare_bound(sql, params, &held);
    if (!st) return util::error(st.error());
    // The hook holds a pointer to the local vector, so it must be taken off again before the
    // function returns; that is why a failed step leaves the loop by break and not by return.
    void* before = sqlite3_update_hook(db_, &collect_changed_row, &changed);
    util::Status stepped;
    for (;;) {
      auto row = st->step();
      if (!row) {
        stepped = util::error(row.error());
        break;
      }
      if (!*row) break;
    }
    sqlite3_update_hook(db_, nullptr, before);
    if (!stepped) return util::error(stepped.error());
    result = ExecuteResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }  // the statement and its record are gone
  // Only now may the pages go: the statement was bound to them without a copy and has just been
  // finalized at the end of the block.
  zeros.reset();

  // Each changed row's text of a file's size that is still all zero bytes gets the file's bytes.
  constexpr std::size_t kPiece = 1u << 20;
  std::string piece;
  for (const auto& row : changed) {
    // Compiled for its column names only and not stepped.
    auto names = prepare("SELECT * FROM " + sql_name(row.table) + " LIMIT 0");
    if (!names) return util::error(names.error());
    std::vector<std::string> columns;
    for (int c = 0; c < names->column_count(); ++c) columns.push_back(names->column_name(c));
    // Built anew for each row, so that a statement that writes several rows has each of them
    // filled.
    std::vector<const FileText*> waiting;
    for (const auto* f : files) {
      // Empty files have nothing to write, and leaving them out means a match below has at least
      // one byte to look at.
      if (f->size > 0) waiting.push_back(f);
    }
    for (const auto& column : columns) {
      if (waiting.empty()) break;
      sqlite3_blob* blob = nullptr;
      if (sqlite3_blob_open(db_, "main", row.table.c_str(), column.c_str(), row.rowid, 1, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);  // not a text or blob column, or not one that can be written
        continue;
      }
      const auto bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob));
      // The length picks the file for a column. A column that matches no waiting file, or that
      // holds other bytes, is closed untouched.
      auto it = std::find_if(waiting.begin(), waiting.end(), [&](const FileText* f) { return f->size == bytes; });
      char head[64];
      const int look = static_cast<int>(std::min<std::uint64_t>(bytes, sizeof head));
      const bool zero = it != waiting.end() && sqlite3_blob_read(blob, head, look, 0) == SQLITE_OK &&
                        std::all_of(head, head + look, [](char c) { return c == 0; });
      if (!zero) {
        sqlite3_blob_close(blob);
        continue;
      }
      std::ifstream in((*it)->path, std::ios::binary);
      std::uint64_t at = 0;
      piece.resize(kPiece);
      while (in && at < bytes) {
        // Never asks for more than the blob has left. With pieces of 1 MiB, a file of 3.5 MiB
        // takes four full reads, at 0, 1, 2 and 3 MiB, the last of them 0.5 MiB long.
        in.read(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kPiece, bytes - at)));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const int rc = sqlite3_blob_write(blob, piece.data(), static_cast<int>(got), static_cast<int>(at));
        if (rc != SQLITE_OK) {
          // The message is copied before the blob is closed, since closing may replace the
          // connection's last error.
          const std::string why = errmsg(db_, rc);
          sqlite3_blob_close(blob);
          return util::error(why);
        }
        at += got;
      }
      sqlite3_blob_close(blob);
      // A file that cannot be opened or has become shorter than its stated size ends here.
      if (at != bytes) return util::error(fmt::format("reading {} failed", util::path_text((*it)->path)));
      // The iterator is still valid, as the list has not changed since the search. With the last
      // file gone, the check at the top ends the column loop early.
      waiting.erase(it);
    }
  }
  return result;
}

// Answers a list with one object per row, and an empty list when there are no rows.
util::Result<nlohmann::json> Database::select(std::string_view sql, const nlohmann::json& params) {
  auto st = prepare_bound(sql, params);
  if (!st) return util::error(st.error());
  nlohmann::json rows = nlohmann::json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return util::error(row.error());
    if (!*row) break;
    nlohmann::json obj = nlohmann::json::object();
    // Values are keyed by column name, so of two columns with the same name the later one stays:
    // "SELECT 1 AS a, 2 AS a" gives {"a":2}.
    for (int c = 0; c < st->column_count(); ++c) obj[st->column_name(c)] = st->column_json(c);
    rows.push_back(std::move(obj));
  }
  return rows;
}

std::string Database::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "database not open"; }

util::Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock now, so a busy database fails here and not halfway through the
  // work. SQLite refuses a second BEGIN on a connection that is already in a transaction.
  if (auto s = db.exec("BEGIN IMMEDIATE;"); !s) return util::error(s.error());
  // Keeps a pointer to the Database, which must stay where it is until the transaction ends.
  return Transaction(&db);
}

Transaction::~Transaction() {
  // The result is dropped because a destructor cannot report it; ROLLBACK merely fails if SQLite
  // has already ended the transaction after an error.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK;");
}

util::Status Transaction::commit() {
  if (db_ == nullptr) return util::error("transaction already finished");
  auto s = db_->exec("COMMIT;");
  // Cleared only on success: after a failed COMMIT the destructor still rolls back, and after a
  // good one a second commit gets the error above.
  if (s) db_ = nullptr;
  return s;
}

}  // namespace tavrix::core::db
