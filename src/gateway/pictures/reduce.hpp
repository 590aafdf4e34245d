#pragma once
// The middle of a picture's preparation: decoded rows reduced, as they come, to the size the model is to get,
// in premultiplied pixels. Pure; one picture per reducer, any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/handle.hpp"
#include "base/result.hpp"
#include "gateway/pictures/pixel_memory.hpp"

namespace kiru::gateway {

// Premultiplied pixels as a8r8g8b8 words (alpha in the top byte): opaque ones are the B, G, R, X bytes
// TurboJPEG reads as they lie.
struct Pixels {
    int width = 0, height = 0;
    Handle<std::uint32_t, free_pixels> data;
};

// Room for width × height of them, or why there is none.
Result<Pixels> allocate_image(int width, int height);

// Beyond this many source columns (three 4K screens side by side are 11520) a row is reduced along its
// columns before it is summed, so that a picture of absurd width needs sums of the narrow result only.
inline constexpr int max_summed_width = 16384;

// An exact area average, made while the picture is decoded a row at a time: each destination pixel is the
// mean of the source rectangle it covers, partly covered pixels weighed by the part. The full-size picture
// is never held (a 4K screen is 33 MB that would be written once and read once), and the filter's edges are
// whole numbers: in units of 1/dst of a source pixel, source pixel i spans [i·dst, (i+1)·dst) and destination
// pixel x spans [x·src, (x+1)·src), so no ratio, however odd or large, drifts. Rows are summed first, in
// floats over a whole source row (one multiply-add a byte, which the compiler vectorises), and only each
// finished destination row is then reduced along its columns.
class AreaReducer {
  public:
    AreaReducer(int src_width, int src_height, Pixels& out)
        : src_height_(src_height),
          out_(out),
          columns_first_(src_width > max_summed_width),
          sums_(std::size_t{4} * (columns_first_ ? out.width : src_width)) {
        if (columns_first_) narrow_.resize(sums_.size());
        const std::int64_t sw = src_width, dw = out.width;
        for (std::int64_t x = 0; x < dw; ++x) {
            const std::int64_t from = x * sw, to = from + sw;
            std::int64_t i = from / dw;
            first_.push_back(static_cast<int>(i));
            for (; i * dw < to && i < sw; ++i) {
                const std::int64_t covered = std::min((i + 1) * dw, to) - std::max(i * dw, from);
                weights_.push_back(
                    static_cast<float>(static_cast<double>(covered) / static_cast<double>(sw)));
            }
            ends_.push_back(weights_.size());
        }
    }

    // The next source row, premultiplied R, G, B, A bytes.
    void add(const std::uint8_t* row) {
        if (columns_first_) reduce_columns(row, narrow_.data());
        const std::int64_t dh = out_.height;
        std::int64_t from = row_ * dh;
        const std::int64_t to = from + dh;
        while (from < to && y_ < out_.height) {
            const std::int64_t row_end = (y_ + 1) * static_cast<std::int64_t>(src_height_);
            const std::int64_t until = std::min(to, row_end);
            const auto weight = static_cast<float>(static_cast<double>(until - from) / src_height_);
            if (columns_first_) {
                accumulate(narrow_.data(), weight);
            } else {
                accumulate(row, weight);
            }
            from = until;
            if (until == row_end) emit();
        }
        ++row_;
    }

    bool complete() const { return y_ == out_.height; }

  private:
    // R, G, B, A of one pixel, added and weighed together (GCC's and Clang's vector types).
    using Channels = float __attribute__((vector_size(16)));
    using Levels = std::int32_t __attribute__((vector_size(16)));

    template <class Value>
    void accumulate(const Value* row, float weight) {
        float* sums = sums_.data();
        const std::size_t n = sums_.size();
        if (fresh_) {
            for (std::size_t i = 0; i < n; ++i) sums[i] = weight * static_cast<float>(row[i]);
            fresh_ = false;
        } else {
            for (std::size_t i = 0; i < n; ++i) sums[i] += weight * static_cast<float>(row[i]);
        }
    }

    // A row of source width to one of destination width, four values a pixel.
    template <class Value>
    void reduce_columns(const Value* row, float* out) const {
        std::size_t tap = 0;
        for (int x = 0; x < out_.width; ++x) {
            Channels sum{};
            const Value* p = row + std::size_t{4} * first_[x];
            for (; tap < ends_[x]; ++tap, p += 4) {
                const Channels c{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                                 static_cast<float>(p[3])};
                sum += weights_[tap] * c;
            }
            std::memcpy(out + std::size_t{4} * x, &sum, sizeof sum);
        }
    }

    void emit() {
        if (!columns_first_) {
            if (narrow_.empty()) narrow_.resize(std::size_t{4} * out_.width);
            reduce_columns(sums_.data(), narrow_.data());
        }
        const float* sums = columns_first_ ? sums_.data() : narrow_.data();
        std::uint32_t* out = out_.data.get() + static_cast<std::size_t>(y_) * out_.width;
        for (int x = 0; x < out_.width; ++x) {
            Channels sum;
            std::memcpy(&sum, sums + std::size_t{4} * x, sizeof sum);
            // Every weight is positive and they add up to one: only rounding can pass 255.
            sum = sum < 255.0f ? sum : 255.0f;
            const auto level = __builtin_convertvector(sum + 0.5f, Levels);
            out[x] = static_cast<std::uint32_t>(level[3]) << 24 | static_cast<std::uint32_t>(level[0]) << 16 |
                     static_cast<std::uint32_t>(level[1]) << 8 | static_cast<std::uint32_t>(level[2]);
        }
        ++y_;
        fresh_ = true;
    }

    int src_height_;
    Pixels& out_;
    const bool columns_first_;
    std::vector<float> sums_;        // the destination row being summed, R, G, B, A per column
    std::vector<float> narrow_;      // a row reduced along its columns
    std::vector<int> first_;         // per destination column: its first source column
    std::vector<std::size_t> ends_;  // … and where its weights end in weights_
    std::vector<float> weights_;
    std::int64_t row_ = 0;  // the next source row
    int y_ = 0;             // the destination row being summed
    bool fresh_ = true;     // sums_ holds nothing of it yet
};

// Straight RGBA bytes to premultiplied ones, in place; whether the row was opaque throughout. Screenshots
// are: then the row is only read.
bool premultiply(std::uint8_t* row, std::size_t pixels);

}  // namespace kiru::gateway
