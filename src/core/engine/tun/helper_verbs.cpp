#include "core/engine/tun/helper_verbs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/engine/tun/service_client.hpp"
#include "platform/child_process.hpp"
#include "platform/detached_process.hpp"
#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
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

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

HelperEnv HelperEnv::platform_default() {
  HelperEnv env;
  env.log = [](const std::string& m) { core::tun::append_dns_log(m); };
  if (auto self = platform::current_executable()) {
    env.shipped_engine = platform::executable_path(self.value().parent_path(), "sing-box");
  }
  env.install_service = [engine = env.shipped_engine](const fs::path& shipped) {
    ServiceClient client;
    return client.ensure_installed(shipped, engine);
  };
  env.uninstall_service = [] {
    ServiceClient client;
    (void)client.uninstall();
  };
  const auto backup = [] {
    auto folder = platform::tun_service_folder();
    return folder ? *folder / util::u8path(core::tun::kDnsBackupFileName) : fs::path();
  };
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
  const std::string verb = args.empty() ? std::string() : args.front();
  if (verb == "restore-dns") {
    const auto counts = env.restore_dns();
    env.log(fmt::format("restore-dns: ok={} err={}", counts.ok, counts.failed));
    return 0;
  }
  if (verb == "stop") {
    const auto counts = env.restore_dns();
    env.log(fmt::format("stop: dns reset ok={} err={}", counts.ok, counts.failed));
    if (env.shipped_engine.empty()) {
      env.log("stop: the shipped engine is unknown; no process ended");
      return 0;
    }
    auto killed = env.kill_image(env.shipped_engine);
    if (!killed) {
      env.log(fmt::format("kill {} failed: {}", util::path_text(env.shipped_engine), killed.error()));
    } else {
      env.log(fmt::format("kill {}: killed={} failed={}", util::path_text(env.shipped_engine), killed.value().killed,
                          killed.value().failed));
    }
    return 0;
  }
  if (verb == "install-service") {
    if (args.size() < 2) {
      env.log("install-service: missing bundled exe path");
      return 2;
    }
    if (auto installed = env.install_service(util::u8path(args[1])); !installed) {
      env.log(fmt::format("install-service FAILED: {}", installed.error()));
      return 1;
    }
    env.log(fmt::format("install-service: OK ({})", args[1]));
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
    if (env.shipped_engine.empty() || !same_file(util::u8path(sidecar), env.shipped_engine)) {
      env.log(fmt::format("sing-box spawn failed: {} is not the engine shipped with this program", sidecar));
      return 1;
    }
    if (gateway.empty() || gateway == "-") {
      env.log("dns override skipped (empty gateway)");
    } else if (auto applied = env.apply_dns(gateway); !applied) {
      env.log(fmt::format("dns override FAILED: {}", applied.error()));
    } else {
      env.log(fmt::format("dns override -> {}: ok={} err={}", gateway, applied.value().ok, applied.value().failed));
    }
    env.log(fmt::format("spawning sing-box: {} run -c {}", sidecar, config));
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
