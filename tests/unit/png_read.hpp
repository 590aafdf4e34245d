#pragma once
// An independent reader for what the PNG writer makes: libpng decodes, checking every chunk's CRC and the
// zlib stream's Adler-32 on the way.

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiru::testing {

struct DecodedPng {
    bool ok = false;
    std::string error;
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
    std::vector<std::uint8_t> rgba;  // rows without padding
};

inline DecodedPng decode_png(const std::uint8_t* data, std::size_t size) {
    DecodedPng out;
    if (size < 33) {
        out.error = "too short";
        return out;
    }
    // IHDR is the first chunk; read its raw fields before libpng converts anything.
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
               std::uint32_t{data[at + 2]} << 8 | data[at + 3];
    };
    out.width = be32(16);
    out.height = be32(20);
    out.bit_depth = data[24];
    out.colour_type = data[25];

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        out.error = image.message;
        return out;
    }
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        out.error = image.message;
        png_image_free(&image);
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace kiru::testing
