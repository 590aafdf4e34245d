#include "gateway/pictures/pixel_memory.hpp"

#include <cstdlib>

namespace kiru::gateway {

// The C runtime's heap on Windows hands megabyte blocks to VirtualAlloc itself and gives them back whole on
// free, which is what these buffers want: nothing of the system's beyond it is needed here.
std::uint32_t* allocate_pixels(std::size_t count) {
    if (count > SIZE_MAX / sizeof(std::uint32_t)) return nullptr;
    return static_cast<std::uint32_t*>(std::malloc(count * sizeof(std::uint32_t)));
}

void free_pixels(std::uint32_t* pixels) {
    std::free(pixels);
}

}  // namespace kiru::gateway
