// Deep links of the scheme velmo-networktools (velmo-networktools://config?data=...&apply=1): the
// check that turns a URL text into a PendingDeepLink, the listener for links opened while the
// program runs, and the choice of the argument a second start hands over.
//
// The deep-link payload `data` carries a subscription and is never logged in the clear; log lines
// give its length only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_data.hpp"
#include "core/events.hpp"

namespace tavrix::core {

inline constexpr std::string_view kDeepLinkScheme = "velmo-networktools";
inline constexpr std::string_view kDeepLinkHost = "config";
// Event of the deep-link facility for a URL opened while the program runs; payload: a JSON array
// of URL texts.
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";
// Event to every window once a run-time link waits; payload: JSON null.
inline constexpr std::string_view kDeepLinkPendingEvent = "deep_link_pending";

inline constexpr std::string_view kSetupLogTarget = "velmo_sing_box_lib::app::setup";
inline constexpr std::string_view kPluginsLogTarget = "velmo_sing_box_lib::app::plugins";

// True when `text` is an absolute URL the way a browser-style parser reads it: surrounding blanks
// and controls trimmed, tabs and newlines dropped, characters that need it percent-encoded in the
// path, query and fragment.
bool is_valid_absolute_url(std::string_view text);

// The link carried by `url`, or none when it is no valid URL, its scheme (case-insensitive) is not
// velmo-networktools, its host is not exactly "config" (case-sensitive), or its query lacks `data`.
// The query is read as application/x-www-form-urlencoded; for a repeated name the last one wins;
// `apply` is true only for the value "1". No side effects, no logging.
std::optional<PendingDeepLink> parse_deep_link_url(std::string_view url);

// The listener of kDeepLinkNewUrlEvent. A payload that is not a JSON array of valid absolute URLs
// is ignored without a log line. Otherwise the main window is brought up, the first URL is checked
// and, when it is a link, stored in `app_data` (replacing one that waited) and announced with
// kDeepLinkPendingEvent. Returns whether a link was stored.
bool handle_deep_link(std::string_view payload, AppData& app_data, EventSink& events,
                      const std::function<void()>& show_main_window);

// The argument a second start hands over as a deep link: the first entry after the program path
// that contains "://", unchanged; later entries are not examined.
std::optional<std::string> second_instance_deep_link(const std::vector<std::string>& args);

// What the running instance does when a second start hands over its arguments: the deep link, if
// any, goes to `open_url` as the kDeepLinkNewUrlEvent payload (a JSON array of that one text),
// then `focus_main_window` runs in any case. The working directory is not used.
void on_second_instance(const std::vector<std::string>& args, std::string_view cwd,
                        const std::function<void(const std::string& payload)>& open_url,
                        const std::function<void()>& focus_main_window);

}  // namespace tavrix::core
