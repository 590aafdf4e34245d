#include "gateway/pictures/pixel_memory.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace kiru::gateway {

namespace {

// A fresh allocation of megabytes is touched page by page, and on this platform's virtual machines page
// faults cost as much as the work on the pixels (measured when whole 4K screens were decoded: 290 ms for the
// first picture against 140 ms once malloc reused memory). Large buffers are asked to be backed by 2 MB
// pages, which the kernel gives on request ("madvise" is the usual transparent hugepage setting).
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

std::uint32_t* allocate_pixels(std::size_t count) {
    std::size_t bytes = count * sizeof(std::uint32_t);
    if (bytes < 2 * huge_page) return static_cast<std::uint32_t*>(std::malloc(bytes));
    bytes = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, bytes);
    if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<std::uint32_t*>(p);
}

void free_pixels(std::uint32_t* pixels) {
    std::free(pixels);
}

}  // namespace kiru::gateway
