#include "service_run.hpp"

#include <chrono>
#include <fstream>

#include "core/tun/dns_override.hpp"
#include "core/tun/engine_record.hpp"
#include "platform/child_process.hpp"
#include "util/ipv4_text.hpp"
#include "util/u8path.hpp"

namespace tavrix::tun_service {
namespace fs = std::filesystem;


ServiceRun::ServiceRun(RunOptions options) : options_(std::move(options)) {}

void ServiceRun::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

void ServiceRun::log(const std::string& message) {
  core::tun::append_dns_log_to(options_.service_folder / "tun-service.log", message);
}

void ServiceRun::dns_log(const std::string& message) {
  core::tun::append_dns_log(message);
  log(message);
}

int ServiceRun::run(const std::vector<std::string>& args) {
  auto report = [this](ReportedState s) {
    if (options_.report) options_.report(s);
  };
  if (args.size() != 3) {
    log("refused: expected <config> <gateway|-> <engine>, got " + std::to_string(args.size()) +
        " arguments");
    report(ReportedState::Stopped);
    return 2;
  }
  const std::string& config = args[0];
  const std::string& gateway = args[1];
  const fs::path engine = fs::u8path(args[2]);

  if (gateway != "-" && !gateway.empty() && !util::is_dotted_ipv4(gateway)) {
    log("refused: the gateway " + gateway + " is not an IPv4 address");
    report(ReportedState::Stopped);
    return 2;
  }
  auto recorded = core::tun::read_engine_record(options_.service_folder);
  if (!recorded) {
    log("refused engine " + args[2] + ": no engine recorded at installation (" + recorded.error() + ")");
    report(ReportedState::Stopped);
    return 3;
  }
  if (!core::tun::same_engine_path(*recorded, engine, options_.windows_path_rules)) {
    log("refused engine " + args[2] + ": not the installed application's engine");
    report(ReportedState::Stopped);
    return 3;
  }

  std::optional<core::tun::DnsOverride> dns;
  if (gateway.empty() || gateway == "-") {
    dns_log("dns override skipped (empty gateway)");
  } else if (options_.registry) {
    dns.emplace(*options_.registry, options_.service_folder / util::u8path(core::tun::kDnsBackupFileName),
                [this](const std::string& m) { dns_log(m); });
    if (auto applied = dns->apply(gateway); !applied) dns.reset();
  }
  auto restore_dns = [&] {
    if (dns) dns->restore();
  };

  log("spawning engine: " + args[2] + " run -c " + config);
  const fs::path log_file = options_.service_folder / "tun-service.log";
  auto child = platform::spawn_child(
      {engine, {"run", "-c", config, "--disable-color"}}, [this, log_file](platform::ChildEvent ev) {
        using Kind = platform::ChildEvent::Kind;
        if (ev.kind == Kind::Stdout || ev.kind == Kind::Stderr) {
          std::ofstream out(log_file, std::ios::app | std::ios::binary);
          out << ev.text << '\n';
        } else if (ev.kind == Kind::Terminated) {
          log("engine ended: code " + (ev.code ? std::to_string(*ev.code) : std::string("none")) +
              (ev.signal ? ", signal " + std::to_string(*ev.signal) : std::string()));
          {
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
    stopped_by_request = !engine_ended_;
  }
  if (stopped_by_request) {
    report(ReportedState::StopPending);
    log("stop requested: ending the engine");
    (void)(*child)->kill();
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return engine_ended_; })) {
      log("warning: the engine did not end within 5 s of the stop");
    }
  }
  restore_dns();
  log(stopped_by_request ? "stopped" : "engine ended by itself; service ends");
  report(ReportedState::Stopped);
  return 0;
}

}  // namespace tavrix::tun_service
