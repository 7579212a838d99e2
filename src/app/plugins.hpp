// The application's plugins, registered in the order of their initialisation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/settings_file.hpp"
#include "shell/startup/application.hpp"
#include "util/result.hpp"

namespace tavrix::app {

// The schema migrations of the front end's database, bound to its database URL.
struct MigrationSet {
  std::string database_url;  // "sqlite:data.db"
  // Opens the database file and applies every migration not yet recorded in it.
  std::function<util::Status(const std::filesystem::path& file)> apply;
};

MigrationSet database_migrations();

struct SetupState;

// state: when given, receives the opener of the pages' settings.json store once the store plugin
// is initialised (so that setup works on the same instance as the pages), this process's
// single-instance guard (without it no instance check is made), and a damaged database set aside.
shell::AppBuilder& register_plugins(shell::AppBuilder& builder, const MigrationSet& migrations,
                                    SetupState* state = nullptr);

// The single-instance check of a start: hands the arguments to the running copy, or makes this
// process the running copy (the guard goes to state), or refuses the start.
util::Result<shell::InstanceOutcome> check_single_instance(const shell::Context& context, const core::AppPaths& paths,
                                                           SetupState& state);

// The SQL plugin's start: every preloaded database of the product configuration that the
// migrations are bound to is opened and migrated in the configuration directory. A database file
// whose bytes are damaged is moved aside as "<name>.invalid-<ms>" (logged, its new path given to
// set_aside) and a new one is made; any other failure stops the start.
//
// In the running application the same work is split: the preloaded files are named at start
// (preloaded_databases, where a name leaving the folder stops the start) and each is prepared
// (prepare_database) on the database's queue in the blocking pool; a failure there is logged and
// the pages' load of the database reports it.
util::Result<std::vector<std::filesystem::path>> preloaded_databases(const shell::Context& context,
                                                                     const core::AppPaths& paths,
                                                                     const MigrationSet& migrations);
util::Status prepare_database(const std::filesystem::path& file, const MigrationSet& migrations,
                              std::optional<std::filesystem::path>* set_aside);
util::Status init_sql_plugin(const shell::Context& context, const core::AppPaths& paths, const MigrationSet& migrations,
                             std::optional<std::filesystem::path>* set_aside = nullptr);

}  // namespace tavrix::app
