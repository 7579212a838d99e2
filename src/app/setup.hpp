// The application's setup hook and the window and menu handlers of the shell: what runs once the
// message loop is ready (the setup sequence), the window "main" brought forward for a deep link,
// a second start or the tray, and the tray's items "show" and "quit".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.hpp"
#include "core/app/settings_file.hpp"
#include "core/app/setup_steps.hpp"
#include "core/db/staged_texts.hpp"
#include "platform/autostart.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup/application.hpp"
#include "shell/window/web_window.hpp"

namespace tavrix::core::engine {
class EngineControl;
}
namespace tavrix::core::net {
class NetworkService;
}
namespace tavrix::shell {
class Shell;
}

namespace tavrix::app {

inline constexpr std::string_view kEventsTarget = "velmo_sing_box_lib::app::events";

// What setup builds and what lives until the run loop has ended.
struct SetupState {
  std::vector<std::string> args;  // the process's own command line, program path first
  std::unique_ptr<core::engine::EngineControl> engine;
  std::unique_ptr<core::net::NetworkService> network;
  core::setup::UpdaterSettings updater;
  // The client of the TUN helper service; none until that service is built.
  std::unique_ptr<core::setup::TunServiceClient> tun_service;
  // The listener of links opened while the program runs ("deep-link://new-url"); set by setup.
  std::function<void(const std::string& payload)> on_open_url;
  bool ready = false;                         // setup has run: later starts are handled at once
  std::vector<shell::InstanceMessage> early;  // later starts that came before setup
  // Ends the application the way the tray's "quit" does; set by start-up.
  std::function<void()> quit;
  // The pages' settings.json store, shared with setup; set when the store plugin starts.
  core::OpenStore settings;
  // The configurations the import's downloads stage for the pages' statements (network service
  // and plugin:sql).
  // Made by the sql plugin's start, in the data folder's "staged" folder; none before.
  std::shared_ptr<core::db::StagedTexts> staged_texts;
  // This process as the running copy (set by the single-instance plugin), and where later starts'
  // messages go once the application is built (before that they wait in `early`).
  std::unique_ptr<shell::SingleInstance> single_instance;
  std::function<void(const shell::InstanceMessage&)> deliver_instance;
  bool instance_refused = false;  // another copy runs and this start could not hand over
  // A damaged database that the SQL plugin moved aside at this start (the user is told once).
  std::optional<std::filesystem::path> database_set_aside;

  SetupState();
  ~SetupState();
};

// The front end's settings.json: the pages' own store when the store plugin gave it, else the
// file in the store facility's folder for bare names.
core::OpenStore settings_store(const core::App& app, const SetupState& state);

// The autostart entry of this application: its executable with "--silent".
platform::AutostartEntry autostart_entry(const core::ProductConfig& product);

// The setup sequence, up to the window's visibility and the links; what the first screen does not
// need (the folders' housekeeping, the captive-host check and the verified-domain list, the
// autostart migration, the link scheme's per-user registration) waits for the first paint of the
// main window's page and then runs as after_first_paint.
util::Status setup_app(core::App& app, shell::Shell& shell, SetupState& state);
void after_first_paint(core::App& app, SetupState& state);

// Un-minimises, shows and focuses the window "main"; nothing when it is gone.
// GUI thread. The SQL plugin's start moved a damaged database aside: the user is told where it
// was kept once the window exists (now, when setup has run; else by setup).
void database_set_aside(shell::Shell& shell, SetupState& state, const std::filesystem::path& aside);

void show_main_window(shell::Shell& shell);
// The same for a second start, or the focus for any other window when "main" is gone.
void focus_main_window(shell::Shell& shell);

// What the running instance does with a later start's arguments (queued until setup has run).
void on_instance_message(core::App& app, shell::Shell& shell, SetupState& state, const shell::InstanceMessage& m);

// The application-wide menu handler: "show" and "quit" are the back end's; "enable" and the
// others belong to the page.
enum class MenuAction { Show, Quit, Ignore, Unhandled };
MenuAction menu_action(const std::string& id);
// The item id as a quoted string with backslash escapes, as the warning shows it.
std::string quoted_id(const std::string& id);
void handle_tray_menu_event(core::App& app, shell::Shell& shell, SetupState& state, const std::string& id);

// Closing "main" hides it; destroying it quits; other windows close and are destroyed.
bool handle_main_window_event(core::App& app, shell::Shell& shell, SetupState& state, shell::WebWindow& window,
                              shell::WebWindow::Event e);

}  // namespace tavrix::app
