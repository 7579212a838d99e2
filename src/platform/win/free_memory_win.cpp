/*
 * Asks the C runtime and then the process heap to release unused memory; the arena limit does
 * nothing here.
 */
#include "platform/free_memory.hpp"

#include <malloc.h>
#include <windows.h>

namespace tavrix::platform {

void return_free_memory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

void limit_heap_arenas(int) {}

}  // namespace tavrix::platform
