// Gives memory the allocator holds free back to the system, after work that used a lot of it
// for a short time (a large subscription): without it the freed room stays with the process.
//
// Linux: glibc's malloc_trim over every arena. Windows: the process heap and the C run time's
// heap are compacted.
//
// Thread-safety: any thread. It may take some milliseconds; call it after such work, not in loops.
#pragma once

namespace tavrix::platform {

void return_free_memory();

}  // namespace tavrix::platform
