#pragma once
// The end of a picture's preparation: reduced pixels written as the model is to get them, a baseline JPEG
// without chroma subsampling or a PNG, in a data URL. Pure, any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/png.hpp"
#include "gateway/pictures/reduce.hpp"

namespace kiru::gateway {

inline constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

// Back to straight RGBA, in PNG's scanlines.
Status write_rows(const Pixels& pixels, bool opaque, codec::ScanlineImage& image);

// Opaque pixels as a JPEG: the a8r8g8b8 words of Pixels, or with `bgrx_bytes` B, G, R, X bytes.
Result<std::vector<std::uint8_t>> jpeg_of(const std::uint8_t* pixels, int width, int height, int quality,
                                          bool bgrx_bytes = false);

// `prefix` and the bytes in base64.
std::string data_url(std::string_view prefix, const std::vector<std::uint8_t>& bytes);

}  // namespace kiru::gateway
