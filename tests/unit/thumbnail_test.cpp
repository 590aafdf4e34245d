/*
 * Scales synthetic four-channel pictures with thumbnail() and checks the size of the result, its
 * pixel values and the inputs it must refuse. The pictures come from image_of, which fills every
 * byte from a formula, so the expected averages can be worked out by hand. The caller hands in the
 * output image and may use it again for a result of another size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/png.hpp"
#include "codec/thumbnail.hpp"

using kiru::codec::ScanlineImage;
using kiru::codec::thumbnail;
using kiru::codec::ThumbnailBox;

namespace {

// `value` is a plain function pointer, so only lambdas that capture nothing fit. ASSERT_TRUE would
// not compile here, as it returns without a value.
ScanlineImage image_of(int w, int h, std::uint8_t (*value)(int x, int y, int channel)) {
    ScanlineImage image;
    EXPECT_TRUE(image.reset(w, h).ok());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < 4; ++k) image.row(y)[x * 4 + k] = value(x, y, k);
        }
    }
    return image;
}

TEST(Thumbnail, FitsTheBoxKeepingProportionsAndNeverEnlarges) {
    struct Case {
        int w, h;
        ThumbnailBox box;
        int tw, th;
    };
    // The tighter side sets the scale: for 2160x3840 it is 300 / 3840, and 2160 * 300 / 3840 =
    // 168.75 rounds to 169.
    const Case cases[] = {
        {3840, 2160, {400, 300}, 400, 225}, {2160, 3840, {400, 300}, 169, 300},  // landscape, portrait
        {1920, 1200, {400, 300}, 400, 250}, {300, 200, {400, 300}, 300, 200},    // smaller: as it is
        {4000, 3, {400, 300}, 400, 1},      {3, 4000, {400, 300}, 1, 300},       // at least a pixel a side
        {1, 1, {400, 300}, 1, 1},           {800, 600, {1, 1}, 1, 1},
    };
    for (const auto& c : cases) {
        ScanlineImage source = image_of(c.w, c.h, [](int, int, int) -> std::uint8_t { return 7; });
        ScanlineImage out;
        ASSERT_TRUE(thumbnail(source, c.box, out).ok()) << c.w << "x" << c.h;
        EXPECT_EQ(out.width(), c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(out.height(), c.th) << c.w << "x" << c.h;
        // The last byte of the last row: an average of equal values must stay 7 up to the far
        // corner.
        EXPECT_EQ(out.row(out.height() - 1)[out.width() * 4 - 1], 7) << c.w << "x" << c.h;
    }
}

TEST(Thumbnail, EachPixelIsTheAverageOfTheAreaItCovers) {
    // Three columns into two: each takes one and a half source pixels, the middle one shared.
    ScanlineImage source =
        image_of(3, 1, [](int x, int, int k) -> std::uint8_t { return k == 3 ? 255 : x * 90; });
    ScanlineImage out;
    ASSERT_TRUE(thumbnail(source, {2, 2}, out).ok());
    ASSERT_EQ(out.width(), 2);
    EXPECT_EQ(out.row(0)[0], 30);   // (0 + 90 / 2) / 1.5
    EXPECT_EQ(out.row(0)[4], 150);  // (90 / 2 + 180) / 1.5
    EXPECT_EQ(out.row(0)[3], 255);
    EXPECT_EQ(out.row(0)[7], 255);

    // A one-pixel checkerboard of black and white becomes an even grey, rows and columns alike.
    ScanlineImage checker =
        image_of(40, 30, [](int x, int y, int) -> std::uint8_t { return (x + y) % 2 ? 255 : 0; });
    // Each target pixel covers 10 x 10 source pixels, half of them 255: 127.5, rounded up to 128.
    // The formula ignores the channel, so alpha gives the same.
    ASSERT_TRUE(thumbnail(checker, {4, 3}, out).ok());
    for (int y = 0; y < out.height(); ++y) {
        for (int i = 0; i < out.width() * 4; ++i) EXPECT_EQ(out.row(y)[i], 128) << y << "," << i;
    }
}

TEST(Thumbnail, RefusesAnEmptyPictureOrBox) {
    ScanlineImage empty, out;
    EXPECT_FALSE(thumbnail(empty, {400, 300}, out).ok());
    ScanlineImage source = image_of(4, 4, [](int, int, int) -> std::uint8_t { return 0; });
    EXPECT_FALSE(thumbnail(source, {0, 300}, out).ok());
    EXPECT_FALSE(thumbnail(source, {400, -1}, out).ok());
}

}  // namespace
