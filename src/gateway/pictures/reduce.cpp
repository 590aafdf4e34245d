/*
 * Allocates the reducer's destination pixels and premultiplies source rows before they are
 * averaged, so that transparent pixels add no colour.
 */
#include "gateway/pictures/reduce.hpp"

#include <string>

namespace kiru::gateway {

Result<Pixels> allocate_image(int width, int height) {
    Pixels p{width, height, nullptr};
    auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    p.data.reset(allocate_pixels(count));
    if (!p.data) {
        return make_error("not enough memory for an image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels");
    }
    return p;
}

bool premultiply(std::uint8_t* row, std::size_t pixels) {
    std::uint8_t all_alpha = 255;
    // A bit cleared by one alpha stays cleared, so 255 survives only if every pixel is opaque.
    for (std::size_t i = 0; i < pixels; ++i) all_alpha &= row[4 * i + 3];
    if (all_alpha == 255) return true;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = row + 4 * i;
        const std::uint32_t a = p[3];
        if (a == 255) continue;
        // c·a/255, rounded, without a division.
        auto mul = [a](std::uint32_t c) {
            // For c = 200, a = 128: t = 25728, t >> 8 = 100, and 25828 >> 8 = 100, as 100.39
            // rounds.
            std::uint32_t t = c * a + 128;
            return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
        };
        p[0] = mul(p[0]);
        p[1] = mul(p[1]);
        p[2] = mul(p[2]);
    }
    return false;
}

}  // namespace kiru::gateway
