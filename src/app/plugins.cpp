/*
 * Gives the application builder one callback per plugin and does the start-up work that some of
 * them need: the instance check, the pages' database and the updater's options. Each callback gets
 * a PluginContext, and all but the log's add a service to the host. SetupState carries results out
 * to the rest of the start: the instance guard, the opener of the settings store and the staged
 * texts. Database files are named during plugin initialisation but opened and migrated in queued
 * jobs, which report back to the GUI thread through queued calls.
 */
#include "app/plugins.hpp"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include <chrono>

#include <QCoreApplication>
#include <QDir>

#include "app/core_seam.hpp"
#include "app/setup.hpp"
#include "core/db/damaged.hpp"
#include "core/db/database_url.hpp"
#include "core/db/migrations.hpp"
#include "core/app/setup_steps.hpp"
#include "shell/plugins/autostart/autostart_plugin.hpp"
#include "shell/plugins/desktop/desktop_plugins.hpp"
#include "shell/plugins/fs/fs_service.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/image/image_service.hpp"
#include "shell/plugins/menu/menu_service.hpp"
#include "shell/plugins/opener/opener_plugin.hpp"
#include "shell/plugins/os/os_plugin.hpp"
#include "shell/plugins/sql/sql_service.hpp"
#include "shell/plugins/store/store_service.hpp"
#include "shell/plugins/tray/tray_service.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "platform/update_launcher.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::app {
namespace {

constexpr std::string_view kTarget = "velmo_sing_box_lib::app::plugins";

// The deep links among the process's arguments, of the configured schemes.
std::vector<std::string> start_links(const shell::PluginContext& pc) {
  std::vector<std::string> args;
  for (const auto& a : QCoreApplication::arguments()) args.push_back(a.toStdString());
  // The first argument is the program itself, not something the user passed.
  if (!args.empty()) args.erase(args.begin());
  std::vector<std::string> schemes;
  // value() answers a copy, and the const reference keeps that temporary alive to the end of the
  // function.
  const auto& plugin = pc.context.config.plugins.value("deep-link", nlohmann::json::object());
  // nlohmann::json throws when value() is called on something that is not an object, so each level
  // below the plugin table is checked first. A "deep-link" entry of 5, for example, makes desktop
  // null, then list null, and the scheme list stays empty.
  const auto desktop = plugin.is_object() ? plugin.value("desktop", nlohmann::json::object()) : nlohmann::json();
  const auto list = desktop.is_object() ? desktop.value("schemes", nlohmann::json::array()) : nlohmann::json();
  if (list.is_array())
    for (const auto& s : list)
      if (s.is_string()) schemes.push_back(s.get<std::string>());
  return shell::plugins::deep_links_in(args, schemes);
}

// The folders `baseDir` of the fs plugin names: the scope's folders, the program's folder and the
// system's temporary folder (none when it is unknown).
shell::plugins::FsFolders fs_folders(const shell::PluginContext& pc) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return {pc.host.folders(), pc.paths.exe_dir, ec ? std::filesystem::path() : temp};
}

// The pages' stores: bare file names live in the data folder.
std::shared_ptr<shell::plugins::StoreRegistry> page_stores(const shell::PluginContext& pc) {
  return std::make_shared<shell::plugins::StoreRegistry>(pc.paths.data_dir, pc.runtime.blocking_executor());
}

}  // namespace

// The role that the guard reports decides the outcome. A primary moves the guard into state and
// goes on; in the two other cases the guard is released when this function returns.
util::Result<shell::InstanceOutcome> check_single_instance(const shell::Context& context, const core::AppPaths& paths,
                                                           SetupState& state) {
  shell::InstanceMessage own;
  own.args = state.args;
  own.cwd = QDir::currentPath().toStdString();
  // USERNAME is read first and USER only when USERNAME is not set at all; a variable that is set
  // but empty is taken as it is.
  const auto user = qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER")).toStdString();
  auto name = QString::fromStdString(shell::instance_server_name(context.config.identifier, user));
  // The user's runtime folder (private to the user, one per session) holds the socket where the
  // desktop has one; elsewhere the name alone is used (a named pipe, or the temporary folder).
  const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // An unset, relative or missing folder is passed over and the bare name stays. With
  // XDG_RUNTIME_DIR at /run/user/1000, a name "n" becomes "/run/user/1000/n".
  if (!runtime_dir.isEmpty() && QDir::isAbsolutePath(runtime_dir) && QDir(runtime_dir).exists())
    name = QDir(runtime_dir).filePath(name);
  std::error_code ec;
  // The lock file lies in the configuration folder, which a first start does not have yet. The
  // error_code form does not throw.
  std::filesystem::create_directories(paths.config_dir, ec);
  const auto lock = QString::fromStdString(util::path_text(paths.config_dir / "instance.lock"));
  // A message can arrive before setup has filled in deliver_instance; it then waits in
  // state.early, in order of arrival. The callback holds a reference to state, so state must
  // outlive the guard.
  auto guard = shell::SingleInstance::start(name, lock, own, [&state](const shell::InstanceMessage& m) {
    if (state.deliver_instance) {
      state.deliver_instance(m);
    } else {
      state.early.push_back(m);
    }
  });
  switch (guard->role()) {
    case shell::SingleInstance::Role::Secondary:
      return shell::InstanceOutcome::HandedOver;
    case shell::SingleInstance::Role::Failed:
      state.instance_refused = true;
      return util::error(fmt::format("Tavrix is already running and this start could not be handed over to it: {}",
                                     guard->error()));
    case shell::SingleInstance::Role::Primary:
      break;
  }
  // The log is not open yet: standard error now, the log once setup runs.
  if (!guard->error().empty()) util::log::stderr_line(fmt::format("single-instance guard: {}", guard->error()));
  // An error text beside the Primary role does not stop the start: it has been printed, and state
  // owns the guard from here on.
  state.single_instance = std::move(guard);
  return shell::InstanceOutcome::Continue;
}

// The URL is also the key by which preload entries are matched, so an entry must be spelled
// exactly like it to get these migrations.
MigrationSet database_migrations() { return {std::string(core::db::kDatabaseUrl), open_and_migrate_database}; }

util::Result<std::vector<std::filesystem::path>> preloaded_databases(const shell::Context& context,
                                                                     const core::AppPaths& paths,
                                                                     const MigrationSet& migrations) {
  // A missing sql section or a missing preload key gives an empty list, and so no files. A preload
  // that is present but not a list is an error.
  const auto& preload = context.config.plugins.value("sql", nlohmann::json::object()).value("preload", nlohmann::json::array());
  if (!preload.is_array()) return util::error("sql preload is not a list");
  std::vector<std::filesystem::path> out;
  for (const auto& url : preload) {
    // is_string comes first because get would throw on another type. Entries for other databases
    // are skipped without an error: with "sqlite:data.db" bound, "sqlite:other.db" is passed over.
    if (!url.is_string() || url.get<std::string>() != migrations.database_url) continue;
    // Names are resolved here and no file is opened, so one bad name fails the whole call before a
    // caller has touched any database. A URL listed twice gives its file twice.
    auto file = core::db::resolve_database_url(url.get<std::string>(), paths.config_dir);
    if (!file) return util::error(file.error());
    out.push_back(*file);
  }
  return out;
}

// Makes at most two attempts: the migrations run a second time only after a damaged file has been
// moved away. set_aside may be null, and it is written only when a file was moved, so a caller can
// start from an empty optional and test it afterwards.
util::Status prepare_database(const std::filesystem::path& file, const MigrationSet& migrations,
                              std::optional<std::filesystem::path>* set_aside) {
  const std::string& url = migrations.database_url;
  std::error_code ec;
  // SQLite creates a missing database file but not its folder. A folder that already exists is no
  // error here.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return util::error(fmt::format("cannot create {}: {}", util::path_text(file.parent_path()), ec.message()));
  auto st = migrations.apply(file);
  // Damage is looked for only after the migrations have failed, so a start that succeeds skips the
  // check. A failure that is not damage falls through to the last error return, with the file
  // still in place.
  if (!st && core::db::database_damaged(file)) {
    // A damaged file would end every start here: it is kept aside and a new one made.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The time in milliseconds goes into the new name: data.db set aside at 1700000000123 becomes
    // data.db.invalid-1700000000123.
    auto aside = core::db::set_aside_database(file, static_cast<std::uint64_t>(now.count()));
    if (!aside) return util::error(fmt::format("migrating {} failed: {}; {}", url, st.error(), aside.error()));
    util::log::error(kTarget, "[database] {} is damaged ({}); moved it to {} and starting with a new database",
                     util::path_text(file), st.error(), util::path_text(*aside));
    // Written before the second attempt, so the caller learns where the old file went even if
    // making the new database fails too. The log line above also has to come first, because the
    // next line replaces the error it prints.
    if (set_aside != nullptr) *set_aside = *aside;
    st = migrations.apply(file);
  }
  if (!st) return util::error(fmt::format("migrating {} failed: {}", url, st.error()));
  return {};
}

// Does both halves on the calling thread, where the sql plugin below queues the second one. The
// first failure ends the loop and leaves later files unprepared. All files share set_aside, so if
// several were moved it holds the last path.
util::Status init_sql_plugin(const shell::Context& context, const core::AppPaths& paths, const MigrationSet& migrations,
                             std::optional<std::filesystem::path>* set_aside) {
  auto files = preloaded_databases(context, paths, migrations);
  if (!files) return util::error(files.error());
  for (const auto& file : *files)
    if (auto st = prepare_database(file, migrations, set_aside); !st) return st;
  return {};
}

// The release key is a build setting (TAVRIX_UPDATE_PUBKEY); without one, the product
// configuration's key is used, and a build with neither answers every check that updates are not
// configured.
static shell::plugins::UpdaterPlugin::Options updater_options(const shell::PluginContext& pc,
                                                              const core::setup::UpdaterSettings& settings) {
  shell::plugins::UpdaterPlugin::Options o;
  o.config.endpoints = settings.endpoints;
  const std::string build_key = TAVRIX_UPDATE_PUBKEY;
  o.config.pubkey = build_key.empty() ? settings.pubkey : build_key;
  o.config.current_version = pc.context.config.version;
  o.config.current_version_text = pc.context.config.version_text;
  std::error_code ec;
  o.temp_dir = std::filesystem::temp_directory_path(ec);
  const auto record = pc.paths.data_dir / "update-launches.log";
  // Called later, when an update is to be launched, so the lambda keeps its own copy of the
  // record's path.
  o.make_launcher = [record] { return platform::make_update_launcher(record); };
  shell::Shell* shell = &pc.shell;
  // Queued even when the caller is already on the shell's thread, so fn runs from the event loop
  // and not inside the caller. The lambda holds the shell's bare address, so the shell must
  // outlive its use.
  o.post_to_gui = [shell](std::function<void()> fn) {
    QMetaObject::invokeMethod(shell, std::move(fn), Qt::QueuedConnection);
  };
  auto exit_app = pc.exit_app;
  o.quit = [exit_app] { exit_app(0, false); };
#ifdef TAVRIX_TEST_HOOKS
  // Development builds only: the end-to-end tests point the updater at a local server with a
  // test authority and a key of their own.
  if (const char* e = std::getenv("TAVRIX_TEST_UPDATE_ENDPOINTS"); e && *e) {
    // The test list replaces the configured endpoints and is split at white space, so two words
    // give two endpoints. An unset or empty variable leaves the configuration as it is, while one
    // holding blanks alone leaves no endpoints.
    o.config.endpoints.clear();
    std::istringstream words(e);
    for (std::string w; words >> w;) o.config.endpoints.push_back(w);
  }
  if (const char* k = std::getenv("TAVRIX_TEST_UPDATE_PUBKEY"); k && *k) o.config.pubkey = k;
  if (const char* c = std::getenv("TAVRIX_TEST_UPDATE_CA"); c && *c) o.config.ca_file = c;
#endif
  return o;
}

// The callbacks keep state and settings as bare pointers, and the queued database jobs use state
// later still. So state must live as long as the application built here, not just until this
// function returns.
shell::AppBuilder& register_plugins(shell::AppBuilder& builder, const MigrationSet& migrations, SetupState* state) {
  namespace sp = shell::plugins;
  core::OpenStore* settings = state != nullptr ? &state->settings : nullptr;
  if (state != nullptr) {
    builder.single_instance([state](const shell::Context& context, const core::AppPaths& paths) {
      return check_single_instance(context, paths, *state);
    });
  }
  return builder.plugin("deep-link",
              [](const shell::PluginContext& pc) {
                return pc.host.add("deep-link", std::make_shared<sp::DeepLinkPlugin>(start_links(pc)));
              })
      .plugin("log", [](const shell::PluginContext& pc) { return install_application_log(pc.context.config, pc.paths); })
      .plugin("clipboard-manager",
              [](const shell::PluginContext& pc) {
                return pc.host.add("clipboard-manager", std::make_shared<sp::ClipboardPlugin>());
              })
      .plugin("fs",
              [](const shell::PluginContext& pc) {
                return pc.host.add("fs", std::make_shared<sp::FsService>(fs_folders(pc), pc.host.resources(),
                                                                         pc.runtime.blocking_executor()));
              })
      .plugin("store",
              [settings](const shell::PluginContext& pc) {
                // The opener for setup and the service for the pages both come from this one
                // registry. A second call to page_stores would make another registry that knows
                // nothing of the first.
                auto stores = page_stores(pc);
                if (settings != nullptr) *settings = stores->opener("settings.json");
                return pc.host.add("store", std::make_shared<sp::StoreService>(stores, pc.host.resources(),
                                                                               pc.runtime.blocking_executor()));
              })
      .plugin("shell",
              [](const shell::PluginContext& pc) {
                return pc.host.add("shell", std::make_shared<sp::ShellPlugin>(sp::platform_url_launcher()));
              })
      .plugin("os",
              [](const shell::PluginContext& pc) {
                return pc.host.add("os", std::make_shared<sp::OsPlugin>(sp::current_os_facts()));
              })
      .plugin("http",
              [](const shell::PluginContext& pc) {
                return pc.host.add("http", std::make_shared<sp::HttpPlugin>(pc.host.resources()));
              })
      .plugin("sql",
              [migrations, state](const shell::PluginContext& pc) -> util::Status {
                // A bad name is found here, while the callback can still answer with an error and
                // stop the start. What goes wrong inside the jobs below can no longer be returned
                // this way.
                auto files = preloaded_databases(pc.context, pc.paths, migrations);
                if (!files) return util::error(files.error());
                // The import's downloads stage configurations here for the pages' statements.
                auto staged = std::make_shared<core::db::StagedTexts>(pc.paths.local_data_dir / "staged");
                if (state != nullptr) state->staged_texts = staged;
                auto service = std::make_shared<sp::SqlService>(
                    pc.paths.config_dir,
                    std::map<std::string, sp::SqlService::Migrate>{{migrations.database_url, migrations.apply}},
                    pc.runtime.blocking_executor(), staged);
                // The database is created and migrated on the blocking pool, not on the GUI thread;
                // the pages' first use of it waits in its queue until that has ended.
                // A database that cannot be migrated (not a damaged file: a recorded migration
                // that differs from ours) still ends the start as it did when this ran inline.
                shell::Shell* shell = &pc.shell;
                auto exit_app = pc.exit_app;
                for (const auto& file : *files) {
                  // The job can run after this callback has returned, so it copies the file, the
                  // migrations and exit_app. state and shell are bare pointers and must outlive
                  // the queue.
                  service->prepare(migrations.database_url, [file, migrations, state, shell, exit_app] {
                    std::optional<std::filesystem::path> aside;
                    if (auto st = prepare_database(file, migrations, &aside); !st) {
                      util::log::error(kTarget, "[database] preparing {} failed: {}", util::path_text(file), st.error());
                      util::log::stderr_line(fmt::format("building the application failed: {}", st.error()));
                      // This runs on the blocking pool, so the exit, with code 101, is queued to
                      // the shell's thread. Both messages are written before that, and the job
                      // ends without the notice below.
                      QMetaObject::invokeMethod(
                          shell, [exit_app] { if (exit_app) exit_app(101, false); }, Qt::QueuedConnection);
                      return;
                    }
                    if (aside && state != nullptr) {
                      // The notice works on the shell and on state, so it is queued to the shell's
                      // thread as well. The path is copied into the closure because aside ends
                      // with this job.
                      QMetaObject::invokeMethod(
                          shell, [state, shell, aside = *aside] { database_set_aside(*shell, *state, aside); },
                          Qt::QueuedConnection);
                    }
                  });
                }
                // Added after the prepare calls, so the pages cannot reach the service before its
                // databases are queued for preparation.
                return pc.host.add("sql", std::move(service));
              })
      .plugin("process",
              [](const shell::PluginContext& pc) {
                return pc.host.add("process", std::make_shared<sp::ProcessPlugin>(pc.exit_app));
              })
      .plugin("updater",
              [](const shell::PluginContext& pc) -> util::Status {
                auto updater = core::setup::updater_settings(pc.context.config.plugins);
                // Updater settings that cannot be read fail this plugin's start, and no updater is
                // added to the host.
                if (!updater) return util::error(updater.error());
                return pc.host.add("updater", std::make_shared<sp::UpdaterPlugin>(
                                                  pc.host.resources(), pc.runtime, updater_options(pc, *updater)));
              })
      .plugin("autostart",
              [](const shell::PluginContext& pc) {
                // The entry is worked out once, now, and copied into the factory, which makes the
                // platform object when it is called.
                auto entry = autostart_entry(pc.context.config);
                return pc.host.add("autostart", std::make_shared<sp::AutostartPlugin>(
                                                    [entry] { return platform::make_autostart(entry); }));
              })
      .plugin("dialog",
              [](const shell::PluginContext& pc) {
                shell::Shell* s = &pc.shell;
                // The lookup runs when a dialog needs its parent window, when pc may be gone, so
                // it holds the shell's address instead. Looking up by label on each call finds the
                // window as it is then.
                return pc.host.add("dialog", std::make_shared<sp::DialogPlugin>([s](const QString& label) -> QWidget* {
                                     return s->window(label);
                                   }));
              })
      .plugin("opener", [](const shell::PluginContext& pc) {
        return pc.host.add("opener", std::make_shared<sp::OpenerPlugin>(sp::platform_url_launcher()));
      })
      // The tray icon and its menu are the page's; item clicks also reach the back end's menu handler.
      .plugin("image", [](const shell::PluginContext& pc) {
        // The image service is given the scope of the fs plugin, not one of its own, so a change
        // to the fs scope reaches images too.
        return pc.host.add("image", std::make_shared<sp::ImageService>(pc.host.resources(), pc.host.table().plugin_scope("fs"), pc.host.folders()));
      })
      .plugin("menu", [](const shell::PluginContext& pc) {
        shell::Shell* s = &pc.shell;
        // Menus name a window by std::string and the shell by QString, hence the conversion. As
        // for dialogs, the window is looked up anew on each call.
        auto window = [s](const std::string& label) -> QWidget* { return s->window(QString::fromStdString(label)); };
        return pc.host.add("menu", std::make_shared<sp::MenuService>(pc.host.resources(), window, pc.menu_event));
      })
      .plugin("tray", [](const shell::PluginContext& pc) { return pc.host.add("tray", std::make_shared<sp::TrayService>(pc.host.resources())); });
}

}  // namespace tavrix::app
