/*
 * Turns reduced 32-bit pixels into what goes to the model. An opaque picture can go to jpeg_of,
 * which hands the pixel memory to TurboJPEG as it lies; write_rows instead undoes the
 * premultiplied alpha and fills RGBA scanlines for a PNG. data_url then wraps finished bytes of
 * either kind as text. The functions share no state, and each JPEG gets a compressor of its own.
 */
#include "gateway/pictures/encode.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>

#include "base/handle.hpp"
#include "codec/base64.hpp"

namespace kiru::gateway {

namespace {

// The C library's own functions may not be named as template arguments: a small wrapper.
void destroy_turbojpeg(void* handle) {
    tjDestroy(handle);
}
void free_turbojpeg(unsigned char* buffer) {
    // TurboJPEG allocated the buffer, so its own tjFree has to release it, not free or delete.
    tjFree(buffer);
}

using TurboJpegPtr = Handle<void, destroy_turbojpeg>;
using JpegBufferPtr = Handle<unsigned char, free_turbojpeg>;

// Opaque a8r8g8b8 words are B, G, R, X bytes in a little-endian machine's memory: TurboJPEG reads them as
// they lie, with no copy.
constexpr int native_format = std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;

}  // namespace

Status write_rows(const Pixels& pixels, bool opaque, codec::ScanlineImage& image) {
    if (Status s = image.reset(pixels.width, pixels.height); !s) return s;
    // One pointer runs through the whole picture, which relies on rows of exactly `width` words
    // with no padding between them.
    const std::uint32_t* p = pixels.data.get();
    for (int y = 0; y < pixels.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < pixels.width; ++x, ++p, row += 4) {
            std::uint32_t v = *p;
            std::uint32_t a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
            if (opaque) {
                // An average of opaque pixels is opaque, whatever pixman's rounding says.
                a = 255;
            } else if (a == 0) {
                // Nothing can be recovered from a fully transparent pixel, and the division below
                // would be by zero.
                r = g = b = 0;
            } else if (a != 255) {
                // Divides the alpha out again, rounded to nearest: with a = 128, a stored 64 gives
                // (64 * 255 + 64) / 128 = 128. The cap matters when rounding left a colour above
                // its alpha: 130 would give 259, which would wrap to 3 in a byte.
                auto unmul = [a](std::uint32_t c) {
                    return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
                };
                r = unmul(r);
                g = unmul(g);
                b = unmul(b);
            }
            row[0] = static_cast<std::uint8_t>(r);
            row[1] = static_cast<std::uint8_t>(g);
            row[2] = static_cast<std::uint8_t>(b);
            row[3] = static_cast<std::uint8_t>(a);
        }
    }
    return Status::success();
}

Result<std::vector<std::uint8_t>> jpeg_of(const std::uint8_t* pixels, int width, int height, int quality,
                                          bool bgrx_bytes) {
    const int format = bgrx_bytes ? TJPF_BGRX : native_format;
    TurboJpegPtr tj(tjInitCompress());
    if (!tj) return make_error(std::string("JPEG: ") + tjGetErrorStr());
    // A null buffer and size 0 make TurboJPEG allocate the output itself.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc =
        tjCompress2(tj.get(), pixels, width, width * 4, height, format, &out, &size, TJSAMP_444, quality, 0);
    // Taken over before rc is looked at, so the buffer is freed on the error path too. The result
    // is a copy.
    JpegBufferPtr owned(out);
    if (rc != 0) return make_error(std::string("JPEG: ") + tjGetErrorStr2(tj.get()));
    return std::vector<std::uint8_t>(out, out + size);
}

std::string data_url(std::string_view prefix, const std::vector<std::uint8_t>& bytes) {
    std::string url;
    url.reserve(prefix.size() + codec::base64_size(bytes.size()));
    url.append(prefix);
    codec::append_base64(bytes.data(), bytes.size(), url);
    return url;
}

}  // namespace kiru::gateway
