// The engine-child contract against the Linux child-process layer.
#include <filesystem>

namespace tavrix::test {
const std::filesystem::path kStandInEngineDir = TAVRIX_STANDIN_ENGINE_DIR;
}  // namespace tavrix::test

#include "platform_contract/child_process_contract.hpp"
