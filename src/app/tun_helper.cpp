/*
 * Runs the helper's verbs in the platform's default environment and returns their exit code.
 */
#include "app/entry.hpp"
#include "core/engine/tun/helper_verbs.hpp"

namespace tavrix::app {

int run_tun_helper(const std::vector<std::string>& args) {
  auto env = core::engine::tun::HelperEnv::platform_default();
  return core::engine::tun::run_tun_helper(args, env);
}

}  // namespace tavrix::app
