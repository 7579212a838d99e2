#include "platform/service_manager.hpp"
#include "platform/system_paths.hpp"

namespace tavrix::platform {

ServiceResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t) {
  return ServiceError{1, "service manager stand-in not built yet"};
}

std::string service_manager_state_dir() { return (standin_system_folder() / "services").string(); }

}  // namespace tavrix::platform
