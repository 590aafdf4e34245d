// The PNG writer and the base64 encoder, each checked against an independent implementation.

#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "png_read.hpp"

using kiru::codec::PngEncoder;
using kiru::codec::ScanlineImage;
using kiru::testing::decode_png;

namespace {

// Screen-like content: flat areas, a gradient, and a noisy patch so every code path of the compressor runs.
std::vector<std::uint8_t> fill(ScanlineImage& image, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> expected;
    expected.reserve(static_cast<std::size_t>(image.width()) * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < image.width(); ++x) {
            std::uint8_t px[4];
            if (y % 97 < 40) {
                px[0] = px[1] = px[2] = 0xf5;
            } else if (x % 211 < 100) {
                px[0] = static_cast<std::uint8_t>(x);
                px[1] = static_cast<std::uint8_t>(y);
                px[2] = static_cast<std::uint8_t>(x + y);
            } else {
                px[0] = static_cast<std::uint8_t>(random());
                px[1] = static_cast<std::uint8_t>(random());
                px[2] = static_cast<std::uint8_t>(random());
            }
            // The writer keeps the fourth byte as given: vary it to prove it is carried, not invented.
            px[3] = static_cast<std::uint8_t>((x * 7 + y) | 1);
            for (int c = 0; c < 4; ++c) {
                row[x * 4 + c] = px[c];
                expected.push_back(px[c]);
            }
        }
    }
    return expected;
}

TEST(PngWriter, RoundTripsPixelExactThroughLibpng) {
    struct Size {
        int w, h;
    };
    PngEncoder encoder;  // one encoder for every size: its buffers are reused
    std::vector<std::uint8_t> png;
    for (Size size :
         {Size{1, 1}, Size{3, 2}, Size{7, 5}, Size{333, 17}, Size{1, 300}, Size{3840, 2160}, Size{5, 3}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        ScanlineImage image;
        ASSERT_TRUE(image.reset(size.w, size.h));
        auto expected = fill(image, static_cast<std::uint32_t>(size.w * 31 + size.h));
        ASSERT_TRUE(encoder.encode(image, png));

        auto decoded = decode_png(png.data(), png.size());
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(size.w));
        EXPECT_EQ(decoded.height, static_cast<std::uint32_t>(size.h));
        EXPECT_EQ(decoded.bit_depth, 8);
        EXPECT_EQ(decoded.colour_type, 6);
        EXPECT_TRUE(decoded.rgba == expected);
    }
}

TEST(PngWriter, ReusedImageShrinksAndGrows) {
    PngEncoder encoder;
    ScanlineImage image;
    std::vector<std::uint8_t> png;
    for (auto [w, h] : {std::pair{64, 64}, std::pair{9, 4}, std::pair{65, 70}}) {
        ASSERT_TRUE(image.reset(w, h));
        auto expected = fill(image, 7);
        ASSERT_TRUE(encoder.encode(image, png));
        auto decoded = decode_png(png.data(), png.size());
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_TRUE(decoded.rgba == expected) << w << "x" << h;
    }
}

TEST(PngWriter, RefusesImagesWithoutPixels) {
    ScanlineImage image;
    for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 5}}) {
        auto sized = image.reset(w, h);
        EXPECT_FALSE(sized);
        EXPECT_FALSE(sized.error().empty());
    }
    PngEncoder encoder;
    std::vector<std::uint8_t> png{1, 2, 3};
    EXPECT_FALSE(encoder.encode(image, png));
    EXPECT_TRUE(png.empty());
}

std::string reference_base64(const std::vector<std::uint8_t>& bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

TEST(Base64, MatchesGlib) {
    std::mt19937 random(5);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (std::size_t n = 0; n <= 5; ++n) {
        // Every byte value in every position of the 3-byte groups, across the lengths.
        for (int round = 0; round < 256; ++round) {
            std::vector<std::uint8_t> bytes(n);
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(round + 85 * i);
            inputs.push_back(bytes);
        }
    }
    std::vector<std::uint8_t> large(3 * 1024 * 1024 + 2);
    for (auto& b : large) b = static_cast<std::uint8_t>(random());
    inputs.push_back(large);

    for (const auto& bytes : inputs) {
        std::string out = "prefix,";
        kiru::codec::append_base64(bytes.data(), bytes.size(), out);
        ASSERT_EQ(out, "prefix," + reference_base64(bytes)) << bytes.size() << " bytes";
        EXPECT_EQ(out.size() - 7, kiru::codec::base64_size(bytes.size()));
    }
}

}  // namespace
