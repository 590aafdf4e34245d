/*
 * Shrinks an image by averaging areas. The scale that fits the box gives the output size; one
 * table of spans for columns and one for rows then say which source pixels each output pixel
 * covers and by how much. Each output row gathers weighted sums over its source rows, and dividing
 * them by the area covered gives the bytes.
 */
#include "codec/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiru::codec {

namespace {

// Where each destination pixel's span of `from` source pixels starts and ends, with the shares of its
// first and last source pixels: the source pixel i covers [i, i + 1), the destination pixel d covers
// [d * from / to, (d + 1) * from / to).
struct Span {
    int first = 0, last = 0;  // source pixels, inclusive
    double first_share = 1, last_share = 1;
};

std::vector<Span> spans(int from, int to) {
    std::vector<Span> out(static_cast<std::size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int d = 0; d < to; ++d) {
        // Rounding can carry the last product past `from`, and the index taken from it would then
        // lie outside the image.
        double begin = d * step, end = std::min<double>(from, (d + 1) * step);
        Span& s = out[static_cast<std::size_t>(d)];
        s.first = static_cast<int>(begin);
        // An end on a whole number takes nothing of the pixel starting there. From 5 to 2 the step
        // is 2.5: the first span is pixels 0 to 2 with last share 0.5, the second 2 to 4 with
        // first share 0.5.
        s.last = std::max(s.first, static_cast<int>(std::ceil(end)) - 1);
        if (s.first == s.last) {
            s.first_share = s.last_share = end - begin;
        } else {
            s.first_share = s.first + 1 - begin;
            s.last_share = end - s.last;
        }
    }
    return out;
}

double share(const Span& s, int i) {
    if (i == s.first) return s.first_share;
    if (i == s.last) return s.last_share;
    return 1;
}

}  // namespace

Status thumbnail(const ScanlineImage& image, ThumbnailBox box, ScanlineImage& out) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0) return make_error("the picture is empty");
    if (box.width <= 0 || box.height <= 0) return make_error("the thumbnail has no room");
    const double scale =
        std::min({1.0, static_cast<double>(box.width) / w, static_cast<double>(box.height) / h});
    // A thin picture can round to nothing: 4000 x 4 in 240 x 180 has scale 0.06, and its height of
    // 0.24 is raised to 1.
    const int tw = std::clamp(static_cast<int>(std::lround(w * scale)), 1, std::min(w, box.width));
    const int th = std::clamp(static_cast<int>(std::lround(h * scale)), 1, std::min(h, box.height));
    // `out` must not be `image`: it is resized before the source is read.
    if (auto sized = out.reset(tw, th); !sized) return sized;

    const auto columns = spans(w, tw), rows = spans(h, th);
    // The shares of one output pixel add up to this, whichever pixel it is.
    const double area = (static_cast<double>(w) / tw) * (static_cast<double>(h) / th);
    // One destination row's running sums, a channel each.
    std::vector<double> sums(static_cast<std::size_t>(tw) * 4);
    for (int y = 0; y < th; ++y) {
        std::fill(sums.begin(), sums.end(), 0.0);
        const Span& r = rows[static_cast<std::size_t>(y)];
        for (int sy = r.first; sy <= r.last; ++sy) {
            const double row_share = share(r, sy);
            const std::uint8_t* src = image.row(sy);
            for (int x = 0; x < tw; ++x) {
                const Span& c = columns[static_cast<std::size_t>(x)];
                double acc[4] = {0, 0, 0, 0};
                for (int sx = c.first; sx <= c.last; ++sx) {
                    const double s = share(c, sx);
                    const std::uint8_t* p = src + static_cast<std::size_t>(sx) * 4;
                    for (int k = 0; k < 4; ++k) acc[k] += s * p[k];
                }
                double* sum = &sums[static_cast<std::size_t>(x) * 4];
                for (int k = 0; k < 4; ++k) sum[k] += row_share * acc[k];
            }
        }
        std::uint8_t* dst = out.row(y);
        for (std::size_t i = 0; i < sums.size(); ++i) {
            dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sums[i] / area), 0L, 255L));
        }
    }
    return Status::success();
}

}  // namespace kiru::codec
