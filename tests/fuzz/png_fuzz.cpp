// Any image: the PNG writer's file decodes with libpng to exactly its pixels, on one thread in one band and
// on several threads in bands of a few rows, and the default bands give the same bytes on one thread as on
// two. The input's first three bytes choose the size and the bands; the rest, repeated, are the pixels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/png.hpp"
#include "png_read.hpp"

namespace {

void expect_pixels(const std::vector<std::uint8_t>& png, const std::vector<std::uint8_t>& rgba) {
    auto decoded = kiru::testing::decode_png(png.data(), png.size());
    if (!decoded.ok || decoded.rgba != rgba) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    int width = 1 + (data[0] | (data[1] & 1) << 8);  // up to 512: rows past the window's reach
    int height = 1 + (data[1] >> 1) % 40;
    std::size_t band_rows = 1 + data[2] % 4;
    const uint8_t* pixels = data + 3;
    std::size_t count = size - 3;

    kiru::codec::ScanlineImage image;
    if (!image.reset(width, height)) std::abort();
    std::vector<std::uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height * 4; ++i) {
        rgba.push_back(count ? pixels[i % count] : 0);
    }
    for (int y = 0; y < height; ++y) {
        std::copy_n(rgba.data() + static_cast<std::size_t>(y) * width * 4, width * 4, image.row(y));
    }

    // Kept from input to input, as the capture keeps its encoder.
    static kiru::codec::PngEncoder single({1, 0}), pair({2, 0});
    std::vector<std::uint8_t> one, two, banded;
    if (!single.encode(image, one)) std::abort();
    if (!pair.encode(image, two)) std::abort();
    if (!kiru::codec::PngEncoder({2, band_rows * image.scanline()}).encode(image, banded)) std::abort();
    if (one != two) std::abort();
    expect_pixels(one, rgba);
    expect_pixels(banded, rgba);
    return 0;
}
