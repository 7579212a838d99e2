// The engine-child contract against the CreateProcessW layer (run under Wine in CI), with the
// stand-in engine built for Windows beside the test program.
#include <windows.h>

#include <filesystem>

namespace tavrix::test {
namespace {
std::filesystem::path this_program_folder() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}
}  // namespace
const std::filesystem::path kStandInEngineDir = this_program_folder();
}  // namespace tavrix::test

#include "platform_contract/child_process_contract.hpp"
