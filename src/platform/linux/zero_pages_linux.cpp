#include "platform/zero_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace tavrix::platform {
namespace {

// One small block of zero bytes in memory is mapped again and again over the whole range: the
// range then costs the memory of that block, however large it is, also in the process's
// proportional set size (an anonymous mapping would be counted page by page once read, the
// shared zero page included).
constexpr std::size_t kBlock = 256u * 1024u;

}  // namespace

ZeroPages::ZeroPages(std::size_t size) {
  if (size == 0) return;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t total = (size + page - 1) / page * page;
  void* base = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return;
  const int fd = memfd_create("tavrix-zero-pages", MFD_CLOEXEC);
  bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(kBlock)) == 0;
  for (std::size_t at = 0; ok && at < total; at += kBlock) {
    const std::size_t len = total - at < kBlock ? total - at : kBlock;
    ok = mmap(static_cast<char*>(base) + at, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
  }
  if (fd >= 0) close(fd);  // the mappings keep the block
  if (!ok) {
    munmap(base, total);
    return;
  }
  data_ = static_cast<const char*>(base);
  size_ = total;
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

}  // namespace tavrix::platform
