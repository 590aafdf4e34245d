#pragma once
// Memory for decoded pixels, as the platform gives it best: megabytes at a time, touched once row by row.
// Any thread.

#include <cstddef>
#include <cstdint>

namespace kiru::gateway {

// Room for `count` pixels, or nullptr when there is none; given back with free_pixels.
std::uint32_t* allocate_pixels(std::size_t count);
void free_pixels(std::uint32_t* pixels);

}  // namespace kiru::gateway
