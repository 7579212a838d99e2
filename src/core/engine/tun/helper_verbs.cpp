/*
 * Carries out one verb of the elevated helper and turns the outcome into an exit code and log
 * lines. run_tun_helper checks the arguments and decides; the effects themselves go through the
 * functions and paths in HelperEnv, which platform_default binds to the real system and a caller
 * may replace. In each verb the checks come before the first action, so a refused call leaves
 * nothing behind but its log line.
 */
#include "core/engine/tun/helper_verbs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/engine/tun/service_client.hpp"
#include "core/engine/tun/service_control.hpp"
#include "platform/child_process.hpp"
#include "platform/detached_process.hpp"
#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
#include "util/ipv4_text.hpp"
#include "util/quoted.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;

// The debug form of an optional verb: None, or Some("...") quoted as other texts are.
std::string verb_debug(const std::vector<std::string>& args) {
  if (args.empty()) return "None";
  return "Some(" + util::debug_quoted(args.front()) + ")";
}

// equivalent asks the file system whether both names lead to one file, so another spelling or a
// link still matches. When that gives no match or an error, the normalized paths are compared
// instead.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

HelperEnv HelperEnv::platform_default() {
  HelperEnv env;
  env.log = [](const std::string& m) { core::tun::append_dns_log(m); };
  // If the program's own location cannot be found, both paths stay empty. run_tun_helper then
  // refuses "start" and "install-service", and "stop" ends no process.
  if (auto self = platform::current_executable()) {
    env.shipped_engine = platform::executable_path(self.value().parent_path(), "sing-box");
    if (auto service = locate_shipped_service(self.value().parent_path())) env.shipped_service = service.value();
  }
  // The captures copy the two paths as they are now, so this must come after the lookup above.
  // Changing shipped_engine or shipped_service in the returned object later does not reach this
  // function.
  env.install_service = [engine = env.shipped_engine, service = env.shipped_service](const std::string& user_sid) {
    ServiceClient client;
    return client.ensure_installed(service, engine, user_sid);
  };
  env.uninstall_service = [] {
    ServiceClient client;
    (void)client.uninstall();
  };
  // Apply and restore both take the path from here, so that a restore in a later run looks for the
  // backup where the override put it. The path is empty when the service folder is unknown.
  const auto backup = [] {
    auto folder = platform::tun_service_folder();
    return folder ? *folder / util::u8path(core::tun::kDnsBackupFileName) : fs::path();
  };
  // backup and log are captured by value because the function outlives platform_default; env.log
  // must therefore be set before this line. The registry is declared before the override that
  // refers to it, so it is destroyed after it.
  env.apply_dns = [backup, log = env.log](const std::string& gateway) -> util::Result<core::tun::DnsCounts> {
    auto registry = platform::make_machine_registry();
    core::tun::DnsOverride dns(*registry, backup(), log);
    return dns.apply(gateway);
  };
  env.restore_dns = [backup, log = env.log] {
    auto registry = platform::make_machine_registry();
    core::tun::DnsOverride dns(*registry, backup(), log);
    return dns.restore();
  };
  env.kill_image = [](const fs::path& image) { return platform::kill_by_image_path(image); };
  env.spawn_detached = [](const std::string& program, const std::vector<std::string>& args) {
    return platform::start_detached(program, args);
  };
  return env;
}

int run_tun_helper(const std::vector<std::string>& args, HelperEnv& env) {
  // A NUL would cut the text wherever it is handed on as a C string.
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) {
      env.log("helper: an argument contains a NUL character; refused");
      return 2;
    }
  }
  // Without arguments the verb is empty, matches no branch and ends at the last line, where it is
  // logged as None with exit code 2.
  const std::string verb = args.empty() ? std::string() : args.front();
  if (verb == "restore-dns") {
    const auto counts = env.restore_dns();
    env.log(fmt::format("restore-dns: ok={} err={}", counts.ok, counts.failed));
    return 0;
  }
  if (verb == "stop") {
    // DNS is restored before the engine is ended, so the interfaces no longer point at the gateway
    // when it goes away. It is also done when the engine path is unknown.
    const auto counts = env.restore_dns();
    env.log(fmt::format("stop: dns reset ok={} err={}", counts.ok, counts.failed));
    if (env.shipped_engine.empty()) {
      env.log("stop: the shipped engine is unknown; no process ended");
      return 0;
    }
    auto killed = env.kill_image(env.shipped_engine);
    // A failed kill is only logged; the exit code stays 0.
    if (!killed) {
      env.log(fmt::format("kill {} failed: {}", util::path_text(env.shipped_engine), killed.error()));
    } else {
      env.log(fmt::format("kill {}: killed={} failed={}", util::path_text(env.shipped_engine), killed.value().killed,
                          killed.value().failed));
    }
    return 0;
  }
  if (verb == "install-service") {
    // The two size checks give separate messages and make the later use of args[1] and args[2]
    // valid.
    if (args.size() < 2) {
      env.log("install-service: missing bundled exe path");
      return 2;
    }
    if (args.size() < 3) {
      env.log("install-service: missing user SID");
      return 2;
    }
    if (!is_user_sid_text(args[2])) {
      env.log(fmt::format("install-service: not a user SID: {}", util::debug_quoted(args[2])));
      return 2;
    }
    // The empty test comes first: with no known shipped service, no path is accepted.
    if (env.shipped_service.empty() || !same_file(util::u8path(args[1]), env.shipped_service)) {
      env.log(fmt::format("install-service FAILED: {} is not the service shipped with this program", args[1]));
      return 1;
    }
    if (auto installed = env.install_service(args[2]); !installed) {
      env.log(fmt::format("install-service FAILED: {}", installed.error()));
      return 1;
    }
    env.log(fmt::format("install-service: OK ({}; user {})", args[1], args[2]));
    return 0;
  }
  if (verb == "uninstall-service") {
    env.uninstall_service();
    env.log("uninstall-service: OK");
    return 0;
  }
  if (verb == "start") {
    if (args.size() < 4) {
      env.log("helper start: need <sidecar> <config> <gateway|->");
      return 2;
    }
    const auto& sidecar = args[1];
    const auto& config = args[2];
    const auto& gateway = args[3];
    if (!gateway.empty() && gateway != "-" && !util::is_dotted_ipv4(gateway)) {
      env.log(fmt::format("helper start: the gateway {} is not an IPv4 address", util::debug_quoted(gateway)));
      return 2;
    }
    if (env.shipped_engine.empty() || !same_file(util::u8path(sidecar), env.shipped_engine)) {
      env.log(fmt::format("sing-box spawn failed: {} is not the engine shipped with this program", sidecar));
      return 1;
    }
    // The DNS override does not decide the result: when it is skipped or fails, the engine is
    // still spawned and the exit code depends on the spawn alone.
    if (gateway.empty() || gateway == "-") {
      env.log("dns override skipped (empty gateway)");
    } else if (auto applied = env.apply_dns(gateway); !applied) {
      env.log(fmt::format("dns override FAILED: {}", applied.error()));
    } else {
      env.log(fmt::format("dns override -> {}: ok={} err={}", gateway, applied.value().ok, applied.value().failed));
    }
    env.log(fmt::format("spawning sing-box: {} run -c {}", sidecar, config));
    // Success means that the process was created. The helper does not wait to see whether the
    // engine accepts its configuration.
    if (auto spawned = env.spawn_detached(sidecar, {"run", "-c", config, "--disable-color"}); !spawned) {
      env.log(fmt::format("sing-box spawn failed: {}", spawned.error()));
      return 1;
    }
    env.log("sing-box spawned");
    return 0;
  }
  env.log(fmt::format("helper: unknown subcommand {}", verb_debug(args)));
  return 2;
}

}  // namespace tavrix::core::engine::tun
