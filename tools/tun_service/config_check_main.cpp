// service-config-check FILE: whether the TUN service would run the configuration that the
// application derives from FILE (the builder's config.json): the service's form of it, checked
// with the gateway the application's TUN start derives. Prints "accepted" (exit code 0) or
// "refused: <member>: <reason>" (exit code 1); 2 when FILE cannot be read. The front end's tests
// run every configuration its builder makes through it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/tun/gateway.hpp"
#include "core/tun/service_config_check.hpp"

int main(int argc, char** argv) {
  using namespace tavrix;
  if (argc != 2) {
    std::fprintf(stderr, "usage: service-config-check FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto built = nlohmann::json::parse(text, nullptr, false);
  if (built.is_discarded()) {
    std::printf("refused: the configuration is not valid JSON\n");
    return 1;
  }
  const auto service_form = core::tun::to_service_form(built);
  const std::string gateway = core::engine::tun::tun_gateway_of(service_form).value_or("-");
  if (auto refusal = core::tun::check_service_config(service_form.dump(2), gateway)) {
    std::printf("refused: %s\n", refusal->text().c_str());
    return 1;
  }
  std::printf("accepted\n");
  return 0;
}
