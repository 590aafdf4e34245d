#include "codec/png.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string>

namespace kiru::codec {

namespace {

// Level 1: several times faster than libpng's defaults. Its files are somewhat larger on screens of text and
// gradients (see the capture benchmark); filtering rows won back only about a tenth of that.
constexpr int compression_level = 1;
// PNG caps a chunk's length at 2^31 - 1; larger streams are split over several IDAT chunks.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
               std::size_t size) {
    put_u32(out, static_cast<std::uint32_t>(size));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    std::uint32_t crc = libdeflate_crc32(0, out.data() + start, 4 + size);
    put_u32(out, crc);
}

}  // namespace

Status ScanlineImage::reset(int width, int height) {
    if (width <= 0 || height <= 0) {
        return make_error("cannot make a PNG image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels: both sides must be at least 1");
    }
    // PNG limits each side to 2^31 - 1; the buffer must also fit in memory.
    std::size_t line = static_cast<std::size_t>(width) * 4 + 1;
    if (line > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height)) {
        return make_error("an image of " + std::to_string(width) + "×" + std::to_string(height) +
                          " pixels is too large");
    }
    try {
        data_.resize(line * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
        return make_error("not enough memory for an image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels");
    } catch (const std::length_error&) {
        return make_error("an image of " + std::to_string(width) + "×" + std::to_string(height) +
                          " pixels is too large");
    }
    width_ = width;
    height_ = height;
    for (int y = 0; y < height; ++y) data_[static_cast<std::size_t>(y) * line] = 0;  // filter type: none
    return Status::success();
}

void PngEncoder::FreeCompressor::operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
}

PngEncoder::PngEncoder() : compressor_(libdeflate_alloc_compressor(compression_level)) {}

PngEncoder::~PngEncoder() = default;

Status PngEncoder::encode(const ScanlineImage& image, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!compressor_) return make_error("PNG encoder: cannot allocate the compressor");
    if (image.width() <= 0 || image.height() <= 0) return make_error("PNG encoder: the image is empty");

    const auto& raw = image.scanlines();
    std::size_t bound = libdeflate_zlib_compress_bound(compressor_.get(), raw.size());
    std::size_t packed = 0;
    try {
        // Grows only: the first capture of a screen sizes it, later ones reuse it. Left uninitialised, so
        // the pages of the bound that the compressed data never reaches never become resident.
        if (deflated_capacity_ < bound) {
            deflated_.reset();
            deflated_capacity_ = 0;
            deflated_.reset(new std::uint8_t[bound]);
            deflated_capacity_ = bound;
        }
        packed = libdeflate_zlib_compress(compressor_.get(), raw.data(), raw.size(), deflated_.get(),
                                          deflated_capacity_);
        if (packed == 0) return make_error("PNG encoder: the compressed data does not fit its bound");

        out.reserve(8 + 25 + packed + (packed / max_chunk + 1) * 12 + 12);
        static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        out.insert(out.end(), signature.begin(), signature.end());

        std::array<std::uint8_t, 13> header{};
        auto w = static_cast<std::uint32_t>(image.width());
        auto h = static_cast<std::uint32_t>(image.height());
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
            header[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        }
        header[8] = 8;   // bits per channel
        header[9] = 6;   // colour type: RGBA
        header[10] = 0;  // deflate
        header[11] = 0;  // adaptive filtering (every row uses filter none)
        header[12] = 0;  // no interlace
        put_chunk(out, "IHDR", header.data(), header.size());

        for (std::size_t at = 0; at < packed; at += max_chunk) {
            put_chunk(out, "IDAT", deflated_.get() + at, std::min(max_chunk, packed - at));
        }
        put_chunk(out, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        out.clear();
        return make_error("PNG encoder: out of memory");
    }
    return Status::success();
}

}  // namespace kiru::codec
