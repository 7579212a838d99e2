#include "platform/zero_pages.hpp"

#include <sys/mman.h>

namespace tavrix::platform {

ZeroPages::ZeroPages(std::size_t size) {
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<const char*>(p);
  size_ = size;
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

}  // namespace tavrix::platform
