// plugin:sql|<op>: the pages' SQLite databases ("sqlite:<file>" in the configuration folder).
//
// Each loaded database has one connection, used by every page, and one queue: statements run on
// the blocking pool one after another in the order the calls arrived, so a transaction sent as
// separate calls (BEGIN, statements, COMMIT) stays on its connection and nothing of another call
// runs inside a statement. Values are always bound (`?` and positional `values`); a call holds
// exactly one statement. Foreign keys are on for every connection.
//
// A page's statements stay inside the database's own file: ATTACH, DETACH and VACUUM INTO are
// refused and no extension can be loaded. A database file and the folders created for it are the
// user's alone (0600 and 0700 on POSIX systems).
//
// A value {"staged_text": key} of `execute` stands for a text the back end staged (a downloaded
// subscription's configuration, core/db/staged_texts.hpp): the text is stored in its place from
// its file (core::db::Database::execute_with_files), and once a statement with it has changed
// rows it is dropped from the stage. A key that
// names nothing fails the statement with "the staged text <key> is gone".
//
// Answers: `load` the name later calls use (the address as given); `execute`
// {rowsAffected, lastInsertId}; `select` the rows as objects keyed by column name (INTEGER and
// REAL as numbers, TEXT as strings, NULL as null, BLOB as a list of byte values); `close` whether
// a database was open. Failures answer SQLite's own error text.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/db/staged_texts.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

class SqlService : public PluginService {
 public:
  // Brings a database file's schema up to date before its first connection is opened.
  using Migrate = std::function<util::Status(const std::filesystem::path& file)>;

  // config_dir: the folder "sqlite:<file>" addresses point into; migrations: by address
  // ("sqlite:data.db"), run on every load of that address; blocking: where statements run.
  // staged: the back end's staged texts; none: a staged value fails its statement.
  SqlService(std::filesystem::path config_dir, std::map<std::string, Migrate> migrations,
             boost::asio::any_io_executor blocking, std::shared_ptr<core::db::StagedTexts> staged = nullptr);
  ~SqlService() override;

  bool handle(PluginCall& call) override;

  // Work that comes before every use of database `name` (its creation and migration at start):
  // queued on that database's queue, so it runs on the blocking pool, never on the caller's
  // thread, and every load or statement asked for after it waits until it has ended.
  void prepare(const std::string& name, std::function<void()> work);

 private:
  struct Connection;
  // The open connections by name; shared with the queued work, which may outlive the service.
  struct Connections {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Connection>> by_name;
  };

  void load(PluginCall& call);
  void run(PluginCall& call, bool select);
  void close(PluginCall& call);

  const std::filesystem::path config_dir_;
  const std::map<std::string, Migrate> migrations_;
  const boost::asio::any_io_executor blocking_;
  const std::shared_ptr<Connections> connections_;
  const std::shared_ptr<core::db::StagedTexts> staged_;
};

}  // namespace tavrix::shell::plugins
