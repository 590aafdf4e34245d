/*
 * Moves the alpha byte of each whole pixel from last place to first, into a new buffer of equal
 * size.
 */
#include "codec/pixmap.hpp"

namespace kiru::codec {

std::vector<std::uint8_t> to_argb32_network_order(const RgbaImage& image) {
    std::vector<std::uint8_t> out(image.pixels.size());
    // Leftover bytes short of a whole pixel stay zero.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 3];
        out[i + 1] = image.pixels[i];
        out[i + 2] = image.pixels[i + 1];
        out[i + 3] = image.pixels[i + 2];
    }
    return out;
}

}  // namespace kiru::codec
