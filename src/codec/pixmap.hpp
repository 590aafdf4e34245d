#pragma once
// Pixel layouts of icon images. Pure functions.

#include <cstdint>
#include <vector>

namespace kiru::codec {

// 8-bit RGBA, rows top to bottom, no padding between rows.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// ARGB32 in network byte order (A, R, G, B for each pixel), the layout of a StatusNotifierItem's IconPixmap.
std::vector<std::uint8_t> to_argb32_network_order(const RgbaImage& image);

}  // namespace kiru::codec
