#pragma once
// The C library's heap on this system (glibc).

namespace kiru::posix {

// Hands the heap's free memory back to the system. glibc keeps freed blocks below its mmap threshold (which
// rises after large frees) for the process otherwise, so memory a large buffer needed once stays counted
// against the program. Any thread.
void release_free_heap();

}  // namespace kiru::posix
