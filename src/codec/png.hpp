#pragma once
// A PNG writer for 8-bit RGBA images (colour type 6), built for whole-screen captures: libdeflate at its
// fastest level, filter type none, one zlib stream. Any thread; one encoder per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/result.hpp"

struct libdeflate_compressor;

namespace kiru::codec {

// An 8-bit RGBA image stored the way PNG's filter-none scanlines are: each row of 4 × width bytes follows
// its filter-type byte (always 0). The encoder compresses the buffer as it stands, without a copy.
class ScanlineImage {
  public:
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint8_t* row(int y) { return data_.data() + static_cast<std::size_t>(y) * scanline() + 1; }
    const std::uint8_t* row(int y) const {
        return data_.data() + static_cast<std::size_t>(y) * scanline() + 1;
    }
    std::size_t scanline() const { return static_cast<std::size_t>(width_) * 4 + 1; }
    const std::vector<std::uint8_t>& scanlines() const { return data_; }

    // Sizes the image for new pixels, keeping the storage it already has so that repeated captures of one
    // screen touch no fresh memory. The pixels are left as they were. Fails on a size that cannot be held.
    Status reset(int width, int height);

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> data_;
};

class PngEncoder {
  public:
    PngEncoder();
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // Replaces `out` with the PNG file. Errors are the encoder's own descriptions.
    Status encode(const ScanlineImage& image, std::vector<std::uint8_t>& out);

  private:
    struct FreeCompressor {
        void operator()(libdeflate_compressor* c) const;
    };
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor_;
    // Not a vector: its zero-filling would make the whole bound resident, where the compressed data uses a
    // small part of it.
    std::unique_ptr<std::uint8_t[]> deflated_;
    std::size_t deflated_capacity_ = 0;
};

}  // namespace kiru::codec
