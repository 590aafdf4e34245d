#pragma once
// The start of a picture's preparation: a PNG data URL's header read alone, and the picture decoded a row at
// a time straight into the size wanted (reduce.hpp), never held whole at its own size. Pure, any thread.

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gateway/pictures/reduce.hpp"

namespace kiru::gateway {

inline constexpr std::string_view png_prefix = "data:image/png;base64,";

struct Decoded {
    Pixels pixels;
    bool opaque = true;
};

struct PngHeader {
    std::string_view base64;  // the PNG, after the prefix
    std::uint32_t width = 0, height = 0;
    bool interlaced = false;
};

// The width, height and interlacing a PNG data URL's header claims (a few dozen bytes of it decoded).
Result<PngHeader> read_url_header(std::string_view data_url);

// The PNG in `base64` decoded and reduced to width × height; stops (an error) once `stop` is requested.
Result<Decoded> decode_to_size(std::string_view base64, int width, int height, const std::stop_token& stop);

// The error of a preparation given up because nobody waits for it any more.
Status picture_stopped();

}  // namespace kiru::gateway
