// Read-only memory that reads as zero bytes and costs the process almost no memory however large
// it is: a placeholder of a known size for a library that copies a value it is given (the
// database's record of a staged text).
//
// Linux: one block of 256 KiB of zero bytes (a memory file) mapped again and again over the
// range, so that it costs that block, also as the process's proportional set size counts it.
// Windows: committed read-only pages, which are zero-filled when first read.
//
// Thread-safety: the object is not shared while it is made or destroyed; reading is free.
// Failure: data() is null when the room could not be reserved.
#pragma once

#include <cstddef>

namespace tavrix::platform {

class ZeroPages {
 public:
  explicit ZeroPages(std::size_t size);
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  ~ZeroPages();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavrix::platform
