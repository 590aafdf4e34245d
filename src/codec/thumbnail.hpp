#pragma once
// A small copy of a capture for the page to show in place of the picture: decoding a whole 4K screen in the
// web process holds the page for a quarter of a second, this for well under a millisecond. Pure.

#include "base/result.hpp"
#include "codec/png.hpp"

namespace kiru::codec {

struct ThumbnailBox {
    int width = 240;
    int height = 180;
};

// `out` becomes `image` made to fit `box` with its proportions kept (never enlarged, at least a pixel a
// side), each pixel the exact average of the source pixels its area covers, fractions of pixels at its
// borders by their share. Fails on an empty image or box.
Status thumbnail(const ScanlineImage& image, ThumbnailBox box, ScanlineImage& out);

}  // namespace kiru::codec
