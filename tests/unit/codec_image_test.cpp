// The PNG writer and the base64 encoder, each checked against an independent implementation: libpng decodes
// every PNG, on every path the encoder can take.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "png_read.hpp"

using kiru::codec::PngEncoder;
using kiru::codec::PngOptions;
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

// The ways the encoder can run: one band on one thread; the default bands on two threads; bands of a row or
// two, so that a band's matches reach back across several earlier bands.
const PngOptions paths[] = {{1, 0}, {2, 0}, {2, 1}, {3, 700}};

std::string describe(const PngOptions& o) {
    return std::to_string(o.threads) + " threads, bands of " + std::to_string(o.band_bytes) + " bytes";
}

void expect_round_trip(const ScanlineImage& image, const std::vector<std::uint8_t>& expected,
                       const std::vector<std::uint8_t>& png) {
    auto decoded = decode_png(png.data(), png.size());
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(image.width()));
    EXPECT_EQ(decoded.height, static_cast<std::uint32_t>(image.height()));
    EXPECT_EQ(decoded.bit_depth, 8);
    EXPECT_EQ(decoded.colour_type, 6);
    EXPECT_TRUE(decoded.rgba == expected);
}

TEST(PngWriter, RoundTripsPixelExactThroughLibpng) {
    struct Size {
        int w, h;
    };
    for (const PngOptions& path : paths) {
        SCOPED_TRACE(describe(path));
        PngEncoder encoder(path);  // one encoder for every size: its buffers are reused
        std::vector<std::uint8_t> png;
        for (Size size : {Size{1, 1}, Size{3, 2}, Size{7, 5}, Size{333, 17}, Size{1, 300}, Size{3840, 2160},
                          Size{5, 3}}) {
            if (path.band_bytes && size.w * size.h > 1 << 20) continue;  // thousands of bands: slow, no news
            SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
            ScanlineImage image;
            ASSERT_TRUE(image.reset(size.w, size.h));
            auto expected = fill(image, static_cast<std::uint32_t>(size.w * 31 + size.h));
            ASSERT_TRUE(encoder.encode(image, png));
            expect_round_trip(image, expected, png);
        }
    }
}

// Content that pushes the encoder's edges: nothing to match (noise), nothing but matches (one colour),
// lines one pixel wide either way (the row above and the pixel before never match), skewed byte counts
// that make deep Huffman codes, and every width whose row ends part-way through the vector loops.
TEST(PngWriter, RoundTripsAdversarialContent) {
    using Pixel = std::array<std::uint8_t, 4>;
    struct Content {
        const char* name;
        std::function<Pixel(int x, int y, std::mt19937& random)> pixel;
    };
    auto byte = [](auto v) { return static_cast<std::uint8_t>(v); };
    const Content contents[] = {
        {"noise",
         [&](int, int, std::mt19937& r) {
             return Pixel{byte(r()), byte(r()), byte(r()), byte(r())};
         }},
        {"one colour",
         [&](int, int, std::mt19937&) {
             return Pixel{0x12, 0x34, 0x56, 0xff};
         }},
        {"vertical stripes",
         [&](int x, int, std::mt19937&) {
             return x % 2 ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
         }},
        {"horizontal stripes",
         [&](int, int y, std::mt19937&) {
             return y % 2 ? Pixel{0, 0, 0, 0} : Pixel{255, 0, 255, 128};
         }},
        {"checkerboard",
         [&](int x, int y, std::mt19937&) {
             return (x + y) % 2 ? Pixel{9, 9, 9, 9} : Pixel{250, 250, 250, 250};
         }},
        {"skewed noise",  // byte values with halving frequencies
         [&](int, int, std::mt19937& r) {
             Pixel p;
             for (auto& c : p) c = byte(std::countr_zero(static_cast<std::uint32_t>(r()) | 0x10000u) * 15);
             return p;
         }},
    };
    std::vector<std::pair<int, int>> sizes;
    for (int w = 1; w <= 17; ++w) sizes.emplace_back(w, 1 + w % 5);
    sizes.emplace_back(200, 300);  // more rows than a window holds
    sizes.emplace_back(9000, 3);   // rows longer than the window: no match from the row above
    sizes.emplace_back(512, 256);  // more tokens than one Huffman block

    std::vector<std::uint8_t> png;
    for (const PngOptions& path : paths) {
        SCOPED_TRACE(describe(path));
        PngEncoder encoder(path);
        for (const Content& content : contents) {
            for (auto [w, h] : sizes) {
                SCOPED_TRACE(std::string(content.name) + " " + std::to_string(w) + "x" + std::to_string(h));
                std::mt19937 random(static_cast<std::uint32_t>(w * 7 + h));
                ScanlineImage image;
                ASSERT_TRUE(image.reset(w, h));
                std::vector<std::uint8_t> expected;
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        Pixel p = content.pixel(x, y, random);
                        std::copy(p.begin(), p.end(), image.row(y) + 4 * x);
                        expected.insert(expected.end(), p.begin(), p.end());
                    }
                }
                ASSERT_TRUE(encoder.encode(image, png));
                expect_round_trip(image, expected, png);
            }
        }
    }
}

// The same image gives the same bytes whatever the threads and whatever the encoder compressed before.
TEST(PngWriter, BytesDependOnTheImageAlone) {
    ScanlineImage other, image;
    ASSERT_TRUE(other.reset(900, 500));
    ASSERT_TRUE(image.reset(1200, 700));  // three bands
    fill(other, 3);
    fill(image, 4);
    std::vector<std::uint8_t> alone, png;
    ASSERT_TRUE(PngEncoder(PngOptions{1, 0}).encode(image, alone));
    PngEncoder encoder(PngOptions{2, 0});
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(encoder.encode(other, png));
        ASSERT_TRUE(encoder.encode(image, png));
        EXPECT_TRUE(png == alone) << "round " << round;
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
