// The runtime configuration file of TUN mode: the patched engine configuration, written under a
// fresh name "runtime-<uuid>.json" beside the source configuration and checked by the engine
// ("check -c FILE") before anything uses it. A runtime file is never rewritten: every version
// gets a new name, written to a temporary file and renamed into place, readable by the user
// alone (0600 on Linux, like config.json: it holds the control secret and the nodes' passwords).
// It carries the configuration in the TUN service's form (core/tun/service_config_check.hpp).
//
// All operations run their file work on the run time's blocking pool and log nothing; the
// callers report the error texts. Files left by a call: on success exactly one new runtime file
// (the caller's from then on); on failure none, except a temporary file whose write itself
// failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::egress {

struct RuntimeConfigContext {
  util::Runtime& runtime;
  // Starts the engine for its check (platform::spawn_child in the application).
  std::function<util::Result<std::shared_ptr<platform::ChildProcess>>(const platform::ChildSpec&,
                                                                       platform::ChildSink)>
      spawn = platform::spawn_child;
  std::chrono::milliseconds check_limit{10000};
};

// Strict JSON (no byte-order mark, no comments, nothing after the value). Errors: the system's
// text for a failed read, the parser's text for bad JSON.
util::Task<util::Result<nlohmann::json>> read_config_file(RuntimeConfigContext& ctx, std::filesystem::path path);

// Writes `config` as a new runtime file beside `source` (two-space indent, keys in byte order, no
// newline at the end), has `engine` check it within ctx.check_limit, and answers its path.
// Errors: "configuration has no parent directory", the system's text of a write or rename, the
// check's texts ("sing-box rejected the effective configuration", "sing-box configuration
// validation timed out", or the system's text when the engine cannot be started),
// "background task failed".
util::Task<util::Result<std::filesystem::path>> write_runtime_config(RuntimeConfigContext& ctx,
                                                                    std::filesystem::path source,
                                                                    std::filesystem::path engine,
                                                                    const nlohmann::json& config);

// Runs "<engine> check -c <file>" and waits for it (no limit of its own; the child is killed when
// the waiting task is cancelled).
util::Task<util::Status> validate_effective_config(RuntimeConfigContext& ctx, std::filesystem::path engine,
                                                   std::filesystem::path file);

// The text of a runtime file.
std::string runtime_config_text(const nlohmann::json& config);

// A random version-4 UUID, 36 lowercase characters.
std::string new_uuid_v4();

}  // namespace tavrix::core::egress
