/*
 * Trims glibc's heap on request.
 */
#include "platform/posix/heap.hpp"

#include <malloc.h>

namespace kiru::posix {

void release_free_heap() {
    // Zero asks for no extra slack at the heap's top.
    malloc_trim(0);
}

}  // namespace kiru::posix
