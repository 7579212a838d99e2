// The elevated helper personality: "<program> --tavrix-tun-helper <verb> <args...>", one verb per
// run, every message to tavrix-dns.log, the exit code as the process's.
//
//   verb               arguments                          exit code
//   start              engine, configuration, gateway|-   0 started; 1 not started; 2 too few arguments
//   stop               -                                  0 (DNS restored, the shipped engine's processes ended)
//   restore-dns        -                                  0
//   install-service    shipped service executable         0 installed or current; 1 failed; 2 no path
//   uninstall-service  -                                  0
//   anything else      -                                  2
//
// Verbs match exactly (case-sensitive); arguments beyond those listed are ignored. "start" runs
// only the engine shipped beside this program, and "stop" ends only processes of that image.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/tun/dns_override.hpp"
#include "platform/image_kill.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine::tun {

struct HelperEnv {
  std::function<void(const std::string&)> log;
  // The engine shipped beside this program.
  std::filesystem::path shipped_engine;
  std::function<util::Status(const std::filesystem::path& shipped_service)> install_service;
  std::function<void()> uninstall_service;
  std::function<util::Result<core::tun::DnsCounts>(const std::string& gateway)> apply_dns;
  std::function<core::tun::DnsCounts()> restore_dns;
  std::function<util::Result<platform::ImageKillReport>(const std::filesystem::path& image)> kill_image;
  std::function<util::Status(const std::string& program, const std::vector<std::string>& args)> spawn_detached;

  // This system's: the service client, the DNS override on the machine registry with its backup
  // in the service folder, tavrix-dns.log in the temporary folder.
  static HelperEnv platform_default();
};

int run_tun_helper(const std::vector<std::string>& args, HelperEnv& env);

}  // namespace tavrix::core::engine::tun
