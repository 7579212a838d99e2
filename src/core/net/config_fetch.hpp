// The subscription download: the host's A record is asked of a chosen public resolver and pinned
// in the HTTP client, the GET goes out without proxy, and a connect failure or time-out on a
// verified host is retried once through the relay, which learns the host only as its digest.
// Logs under velmo_sing_box_lib::commands::config_fetch; subscription URLs appear in log lines
// only as scheme, host and the length of path and query (they often carry access tokens).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/app_data.hpp"
#include "core/commands/bodies.hpp"
#include "core/db/staged_texts.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/whitelist.hpp"
#include "util/async.hpp"

namespace tavrix::core::net {

inline constexpr std::string_view kConfigFetchTarget = "velmo_sing_box_lib::commands::config_fetch";

struct FetchContext {
  util::Runtime& runtime;
  const NetEndpoints& endpoints;
  const NetTimings& timings;
  const Whitelist& whitelist;
  AppData& app_data;
  std::function<bool()> engine_running;  // the engine state is `running`
};

// {"data": ..., "headers": {...}, "status": n} as JSON text, or an error text. A body that stalls
// after the response head runs into the request's limit and counts as a time-out.
util::Task<JsonTextResult> fetch_config_with_optimal_dns(FetchContext ctx, std::string url, std::string user_agent);

// The same download for the import: a body of status 200 that is a JSON object is written as the
// text `data` would hold while it arrives and staged in `stage` (a file) instead of being answered:
// {"config":{"staged_text":key,"bytes":n} or null,"headers":{...},"status":n}. The page stores
// the configuration by naming the key in its statement and never receives the body.
util::Task<JsonTextResult> fetch_config_staged(FetchContext ctx, std::string url, std::string user_agent,
                                               db::StagedTexts& stage);

// The DNS server to use and how it was chosen ("cached" or "probed"); a probed choice is stored.
util::Task<std::pair<std::string, std::string>> choose_dns_server(FetchContext ctx);

// The relay URL: base, "/", digest, the URL's path and "?query" when it has one.
std::optional<std::string> build_config_fetch_request(const std::string& base, const std::string& url,
                                                      const std::string& digest);

// Lower-cased names; a value enters only when every byte is a tab or in 32..126; a later field of
// the same name replaces the earlier entry.
Json collect_response_headers(const std::vector<std::pair<std::string, std::string>>& fields);

// The FetchConfigResponse of an answered response as JSON text, written once:
// {"data":<the body as JSON (body_json.hpp) for status 200, else null>,"headers":{...},"status":n}.
// `body` is nothing when the body was not read or could not be read whole; it is freed as soon
// as it has been parsed.
std::string write_fetch_response(int status, const Json& headers, std::optional<std::string> body);

// The staged answer's JSON text; `config`, when given, is staged (its file's error fails it).
util::Result<std::string> write_staged_fetch_response(int status, const Json& headers,
                                                      std::optional<std::string> config, db::StagedTexts& stage);

// Scheme, host, port and the length of path and query: "https://host (path+query 42 chars)".
std::string url_for_log(const std::string& url);

// True when a TCP connection to the relay's host (on its URL's port, 443 by default) is set up
// within `timeout`; closed again at once. The limit holds during the system's name lookup too,
// which cannot be cancelled: it is left to finish in the background.
util::Task<bool> is_accelerator_reachable(std::string base_url, std::chrono::milliseconds timeout);

}  // namespace tavrix::core::net
