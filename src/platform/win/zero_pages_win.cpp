/*
 * Gets zeroed read-only pages from VirtualAlloc; size 0 or a failed allocation leaves both fields
 * at their defaults.
 */
#include "platform/zero_pages.hpp"

#include <windows.h>

namespace tavrix::platform {

ZeroPages::ZeroPages(std::size_t size) {
  if (size == 0) return;
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  if (p == nullptr) return;
  data_ = static_cast<const char*>(p);
  size_ = size;
}

ZeroPages::~ZeroPages() {
  // MEM_RELEASE requires size 0.
  if (data_ != nullptr) VirtualFree(const_cast<char*>(data_), 0, MEM_RELEASE);
}

}  // namespace tavrix::platform
