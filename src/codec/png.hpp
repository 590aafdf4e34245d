#pragma once
// A PNG writer for 8-bit RGBA images (colour type 6), built for whole-screen captures: files no larger than
// libpng's defaults make, at a fraction of their time. Each row gets the filter a cheap estimate picks; a
// deflate encoder of our own compresses bands of rows on up to two threads into one zlib stream, with the
// matches screens are made of (runs of a pixel, the row above, earlier copies of a few pixels such as
// glyphs). Any thread; one encoder per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"

namespace kiru::codec {

// An 8-bit RGBA image stored the way PNG's scanlines are: each row of 4 × width bytes follows one spare byte
// (for the filter type). The capture writes its pixels straight into the rows.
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

struct PngOptions {
    // Threads compressing at once, the calling one included; 0: as many as the machine has, at most two.
    // The bytes do not depend on it.
    int threads = 0;
    // Rows are compressed in bands of about this many bytes; 0: at least a megabyte each, at most eight.
    std::size_t band_bytes = 0;
};

class PngEncoder {
  public:
    explicit PngEncoder(PngOptions options = {});
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // Replaces `out` with the PNG file. Errors are the encoder's own descriptions.
    Status encode(const ScanlineImage& image, std::vector<std::uint8_t>& out);

  private:
    struct State;
    PngOptions options_;
    // Kept between calls, so that repeated captures of one screen reuse their buffers.
    std::unique_ptr<State> state_;
};

}  // namespace kiru::codec
