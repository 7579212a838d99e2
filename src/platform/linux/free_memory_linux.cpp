#include "platform/free_memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace tavrix::platform {

void return_free_memory() { malloc_trim(0); }

void limit_heap_arenas(int arenas) {
  if (arenas < 1) return;
  // The user's own setting stands (glibc has read it already).
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') return;
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace tavrix::platform
