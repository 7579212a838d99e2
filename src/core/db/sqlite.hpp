// A thin RAII layer over the SQLite C API. Values from outside always go in as bound parameters,
// never into the statement text.
//
// Every connection opened here has foreign-key enforcement on and SQLite's guards up: defensive
// mode (no writable schema, no direct writes to the file's pages), no fts3 tokenizer by pointer,
// an untrusted schema, no extension loading. A Database may be used from several
// threads (the connection is opened in serialized mode), but a Statement belongs to one thread at
// a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrix::core::db {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  util::Status bind(int index, std::int64_t value);
  util::Status bind(int index, double value);
  util::Status bind(int index, std::string_view text);
  // A text bound without a copy: it must stay unchanged until the statement is reset or gone.
  util::Status bind_static(int index, std::string_view text);
  util::Status bind_blob(int index, const std::vector<std::uint8_t>& bytes);
  util::Status bind_null(int index);
  // JSON null, booleans (as 0/1), numbers and strings; arrays and objects are bound as their text.
  util::Status bind_json(int index, const nlohmann::json& value);

  // true: a row is ready to read; false: the statement is done.
  util::Result<bool> step();
  util::Status reset();

  int column_count() const;
  std::string column_name(int col) const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  // The column as JSON: null, integer, real, text; a blob becomes an array of byte values.
  nlohmann::json column_json(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  util::Status check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct ExecuteResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class Database {
 public:
  // Opens (creating when missing) the database file and turns foreign keys on. A file created here
  // is the user's alone (0600 on POSIX systems): the database holds subscription addresses with
  // their tokens.
  static util::Result<Database> open(const std::filesystem::path& file);

  Database() = default;
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }

  // For a connection that runs statements it did not write: keeps them to this file. ATTACH,
  // DETACH and VACUUM INTO (which attaches its target) are refused ("not authorized"), no other
  // database can be attached at all, and no extension can be loaded. So are the function
  // fts3_tokenizer, the creation of virtual tables and the pragmas writable_schema and
  // trusted_schema.
  util::Status confine_to_file();

  // Runs one or more statements without parameters (fixed text only).
  util::Status exec(std::string_view sql);
  util::Result<Statement> prepare(std::string_view sql);

  // One statement with positional parameters ($1/?1/? style) taken from a JSON array.
  util::Result<ExecuteResult> execute(std::string_view sql, const nlohmann::json& params = nlohmann::json::array());
  // The same where `held` gives, for a parameter's value, a text to bind in its place without a
  // copy (it stays valid for the call), or nothing to bind the value itself.
  using HeldText = std::function<std::optional<std::string_view>(const nlohmann::json& value)>;
  util::Result<ExecuteResult> execute(std::string_view sql, const nlohmann::json& params, const HeldText& held);

  // A text that waits in a file (core/db/staged_texts.hpp) to be stored.
  struct FileText {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  using FileOf = std::function<const FileText*(const nlohmann::json& value)>;
  // One statement where `file_of` names, for a parameter's value, a file whose text is stored in
  // its place, without the text ever being in memory whole: the statement stores a text of that
  // many zero bytes (read from pages that cost nothing, platform/zero_pages.hpp), and then the
  // file's bytes are written in pieces into that text of every row the statement inserted or
  // updated. So the statement's own record is the one copy in memory. A file that cannot be
  // read fails the call after the statement ran (inside the caller's transaction, if any).
  util::Result<ExecuteResult> execute_with_files(std::string_view sql, const nlohmann::json& params,
                                                 const FileOf& file_of);
  // One statement; every row as an object keyed by column name.
  util::Result<nlohmann::json> select(std::string_view sql, const nlohmann::json& params = nlohmann::json::array());

  std::string last_error() const;
  sqlite3* handle() { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  util::Result<Statement> prepare_bound(std::string_view sql, const nlohmann::json& params,
                                       const HeldText* held = nullptr);

  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on creation; rolls back unless commit() succeeded.
class Transaction {
 public:
  static util::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  util::Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace tavrix::core::db
