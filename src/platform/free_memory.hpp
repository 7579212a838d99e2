// The allocator's hold on memory the process no longer uses.
//
// return_free_memory gives memory the allocator holds free back to the system, after work that
// used a lot of it for a short time (a large subscription): without it the freed room stays
// with the process. Linux: glibc's malloc_trim over every arena. Windows: the process
// heap and the C run time's heap are compacted. Any thread; it may take some milliseconds: call it
// after such work, not in loops.
//
// limit_heap_arenas bounds the number of heaps ("arenas") the allocator keeps for the threads of
// this process. glibc gives each thread that allocates a heap of its own, up to eight per
// processor, and every heap keeps its freed room; a desktop program's threads mostly wait, and a
// few heaps serve them. Linux: mallopt(M_ARENA_MAX), unless the user set MALLOC_ARENA_MAX (glibc
// has read it already); the environment of the processes it starts is left as it is. Windows:
// nothing (one process heap serves every thread). Call it first in main, before other threads
// start.
#pragma once

namespace tavrix::platform {

void return_free_memory();

void limit_heap_arenas(int arenas);

}  // namespace tavrix::platform
