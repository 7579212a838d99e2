/*
 * Carries out one start of the service, from its arguments to the last state report.
 * ServiceRun::run first undoes a left-over DNS override, then checks arguments, engine digest and
 * configuration in that order; a failed check goes through refuse, which ends the run before DNS
 * is touched or a child exists. After that it applies the DNS override, spawns the engine and
 * sleeps on cv_. Two flags under mutex_ wake it: stop_requested_, set by request_stop from another
 * thread, and engine_ended_, set by the child's event callback. Exit codes: 2 for arguments, 3 for
 * the engine, 4 for the configuration, 1 for a failed spawn, otherwise 0.
 */
#include "service_run.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/tun/dns_override.hpp"
#include "core/tun/privileged_log.hpp"
#include "core/tun/service_config_check.hpp"
#include "platform/child_process.hpp"
#include "platform/file_digest.hpp"
#include "platform/private_file.hpp"
#include "util/atomic_file.hpp"
#include "util/ipv4_text.hpp"
#include "util/u8path.hpp"

namespace tavrix::tun_service {
namespace fs = std::filesystem;

namespace {

// Goes through u8string because a path built from a plain char string is read in the active code
// page on Windows, which would garble non-ASCII names.
fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Strips line ends, spaces and tabs from the end, but only spaces and tabs from the front: "
// ab12\r\n" becomes "ab12".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

// Plain ASCII ranges, so the answer does not depend on the locale as isalpha's would.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only a local file named by a full path: no remote or device paths (Windows: "\\server\share",
// "\\.\pipe\x", "\\?\..."), which the system account would open on the caller's behalf.
bool is_local_absolute(const std::string& path, bool windows_rules) {
  if (windows_rules) {
    // The separator at index 2 is required: "C:\a.json" passes, while "C:a.json" is refused
    // because it is relative to the drive's current folder.
    return path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  }
  return !path.empty() && path[0] == '/';
}

// The configuration file's bytes: a regular file of at most the check's limit.
util::Result<std::string> read_config(const std::string& path, bool windows_rules) {
  if (!is_local_absolute(path, windows_rules)) return util::error("not a local file named by its full path");
  const fs::path file = from_utf8(path);
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec) return util::error(ec.message());
  if (!fs::is_regular_file(status)) return util::error("not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::error("cannot be opened");
  std::string text;
  // One byte more than the limit is asked for, so that an oversized file shows itself without
  // being read whole: a file of exactly the limit passes, one byte more fills the buffer and is
  // refused.
  text.resize(core::tun::kServiceConfigLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means a read error. gcount then gives the real length.
  if (in.bad()) return util::error("cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > core::tun::kServiceConfigLimit) {
    return util::error("larger than " + std::to_string(core::tun::kServiceConfigLimit) + " bytes");
  }
  return text;
}

// The run folder: a real folder (not a link) that only the administrators may read, since the
// configuration copy holds the user's secrets.
util::Result<fs::path> make_run_folder(const fs::path& service_folder) {
  const fs::path run = service_folder / kRunFolderName;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder does not count as a directory
  // and is removed, leaving its target alone. A real folder from an earlier run is kept, and
  // create_directory accepts it without an error.
  const auto st = fs::symlink_status(run, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(run, ec);
  fs::create_directory(run, ec);
  if (ec) return util::error(ec.message());
  if (auto restricted = platform::restrict_folder_to_administrators(run); !restricted) {
    return util::error(restricted.error());
  }
  return run;
}

}  // namespace

// The registry in the options is a plain pointer that is not owned here; the caller must keep it
// alive until run has returned.
ServiceRun::ServiceRun(RunOptions options) : options_(std::move(options)) {}

// May come before run is waiting, or before it is called: the flag stays set, so the wait returns
// at once. run clears neither flag, so an object serves a single run.
void ServiceRun::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

void ServiceRun::log(const std::string& message) {
  core::tun::append_privileged_log(options_.service_folder / kServiceLogName, message);
}

void ServiceRun::dns_log(const std::string& message) {
  core::tun::append_privileged_log(options_.service_folder / util::u8path(core::tun::kDnsLogFileName), message);
  log(message);
}

// Reports Stopped itself, so callers only return its result; reporting again would repeat the
// final state.
int ServiceRun::refuse(int code, const std::string& message) {
  log(message);
  if (options_.report) options_.report(ReportedState::Stopped);
  return code;
}

int ServiceRun::run(const std::vector<std::string>& args) {
  auto report = [this](ReportedState s) {
    if (options_.report) options_.report(s);
  };
  // An override that an earlier run left behind (the service was killed, the machine lost power)
  // is undone before anything else.
  const fs::path backup = options_.service_folder / util::u8path(core::tun::kDnsBackupFileName);
  std::error_code ec;
  // The backup file's presence is the sign of an unfinished override. With the error_code overload
  // a failed lookup counts as no backup instead of throwing.
  if (options_.registry && fs::exists(backup, ec)) {
    dns_log("dns backup left by an earlier run found: restoring it first");
    core::tun::DnsOverride(*options_.registry, backup, [this](const std::string& m) { dns_log(m); }).restore();
  }
  // The restore itself has already happened above, so this command has nothing left to do but end.
  if (args.size() == 1 && args[0] == "restore-dns") {
    log("restore-dns: done; service ends");
    report(ReportedState::Stopped);
    return 0;
  }
  if (args.size() != 3) {
    return refuse(2, "refused: expected <config> <gateway|-> <engine> or restore-dns, got " +
                         std::to_string(args.size()) + " arguments");
  }
  const std::string& gateway = args[1];
  if (gateway != "-" && !util::is_dotted_ipv4(gateway)) {
    return refuse(2, "refused: the gateway " + gateway + " is not an IPv4 address");
  }

  // The engine: the installed copy beside this program, as the installation hashed it.
  const fs::path engine = platform::executable_path(options_.service_folder, "sing-box");
  log("engine argument " + args[2] + " (the installed copy runs)");
  auto recorded = util::read_file(options_.service_folder / kEngineDigestFileName);
  if (!recorded) return refuse(3, "refused engine " + util::path_text(engine) + ": no digest recorded at installation");
  auto digest = platform::sha256_file(engine);
  if (!digest) return refuse(3, "refused engine " + util::path_text(engine) + ": " + digest.error());
  // Compared as text, so the recorded digest must match the form sha256_file gives, letter case
  // included; trim only forgives surrounding blanks and the line end.
  if (*digest != trim(*recorded)) {
    return refuse(3, "refused engine " + util::path_text(engine) + ": not the installed engine (digest differs)");
  }

  // The configuration: copied into the run folder, and the copy is what is checked and run.
  auto text = read_config(args[0], options_.windows_path_rules);
  if (!text) return refuse(4, "refused configuration " + args[0] + ": " + text.error());
  auto run_folder = make_run_folder(options_.service_folder);
  if (!run_folder) return refuse(4, "refused configuration: the run folder cannot be made: " + run_folder.error());
  const fs::path copy = *run_folder / kRunConfigName;
  if (auto written = util::write_file_atomic(copy, *text, util::FileAccess::OwnerOnly); !written) {
    return refuse(4, "refused configuration: the copy cannot be written: " + written.error());
  }
  // Read back from the run folder, so the check sees the bytes the engine will be given; later
  // changes to the caller's file have no effect on this run.
  auto copied = util::read_file(copy);
  if (!copied) return refuse(4, "refused configuration: the copy cannot be read: " + copied.error());
  if (auto refusal = core::tun::check_service_config(*copied, gateway)) {
    fs::remove(copy, ec);
    return refuse(4, "refused configuration " + args[0] + ": " + refusal->text());
  }

  std::optional<core::tun::DnsOverride> dns;
  if (gateway == "-") {
    dns_log("dns override skipped (empty gateway)");
  } else if (options_.registry) {
    dns.emplace(*options_.registry, backup, [this](const std::string& m) { dns_log(m); });
    // A failed apply does not stop the start: the engine runs without the override, and the
    // emptied optional turns restore_dns into a no-op.
    if (auto applied = dns->apply(gateway); !applied) dns.reset();
  }
  auto restore_dns = [&] {
    if (dns) dns->restore();
  };

  log("spawning engine: " + util::path_text(engine) + " run -c " + util::path_text(copy) + " (configuration " + args[0] + ")");
  const fs::path log_file = options_.service_folder / kServiceLogName;
  platform::ChildSpec spec{engine, {"run", "-c", util::path_text(copy), "--disable-color"}, *run_folder};
  auto child = platform::spawn_child(spec, [this, log_file](platform::ChildEvent ev) {
    using Kind = platform::ChildEvent::Kind;
    if (ev.kind == Kind::Stdout || ev.kind == Kind::Stderr) {
      core::tun::append_privileged_line(log_file, ev.text);
    } else if (ev.kind == Kind::Terminated) {
      log("engine ended: code " + (ev.code ? std::to_string(*ev.code) : std::string("none")) +
          (ev.signal ? ", signal " + std::to_string(*ev.signal) : std::string()));
      {
        // Set under the mutex so that the change cannot slip in between the waiter's test of the
        // flags and its going to sleep.
        std::lock_guard lock(mutex_);
        engine_ended_ = true;
      }
      cv_.notify_all();
    }
  });
  if (!child) {
    log("engine spawn failed: " + child.error());
    restore_dns();
    report(ReportedState::Stopped);
    return 1;
  }
  log("engine running pid=" + std::to_string((*child)->pid()));
  report(ReportedState::Running);

  bool stopped_by_request = false;
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_requested_ || engine_ended_; });
    // If both flags are set, the engine's end wins: there is nothing left to kill, and the run is
    // logged as ended by itself.
    stopped_by_request = !engine_ended_;
  }
  if (stopped_by_request) {
    report(ReportedState::StopPending);
    log("stop requested: ending the engine");
    (void)(*child)->kill();
    // The lock was given up before the kill and is released again while waiting, since the
    // Terminated callback needs the same mutex to set engine_ended_.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return engine_ended_; })) {
      log("warning: the engine did not end within 5 s of the stop");
    }
  }
  // Both ways of ending meet here, after the engine has ended or the 5 s have passed, and DNS is
  // put back before Stopped is reported.
  restore_dns();
  log(stopped_by_request ? "stopped" : "engine ended by itself; service ends");
  report(ReportedState::Stopped);
  return 0;
}

}  // namespace tavrix::tun_service
