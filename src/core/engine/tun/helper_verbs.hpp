// The elevated helper personality: "<program> --tavrix-tun-helper <verb> <args...>", one verb per
// run, every message to tavrix-dns.log, the exit code as the process's.
//
//   verb               arguments                          exit code
//   start              engine, configuration, gateway|-   0 started; 1 not started; 2 too few arguments
//   stop               -                                  0 (DNS restored, the shipped engine's processes ended)
//   restore-dns        -                                  0
//   install-service    shipped service executable, the    0 installed or current; 1 failed; 2 no
//                      SID of the user to allow             path, no user SID or not a user SID
//   uninstall-service  -                                  0
//   anything else      -                                  2
//
// Verbs match exactly (case-sensitive); arguments beyond those listed are ignored. An argument
// that holds a NUL character is refused (exit code 2) whatever the verb. "start" runs only the
// engine shipped beside this program, only with a gateway that is "-", empty or a dotted IPv4
// address (else exit code 2), and "stop" ends only processes of that image. "install-service"
// installs only the service executable shipped beside this program (the path given must name
// it, else exit code 1) with the engine shipped beside it, and allows the given user, whose SID
// the unelevated application looked up (the elevated run may be another account's).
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
  // The engine and the service executable shipped beside this program.
  std::filesystem::path shipped_engine;
  std::filesystem::path shipped_service;
  std::function<util::Status(const std::string& user_sid)> install_service;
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
