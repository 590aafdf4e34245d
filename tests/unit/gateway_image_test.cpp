// Screenshot scaling, the base64 decoder it reads with, and the cache of scaled images. What the gateway
// writes is read back with libpng and GLib; the scaled pixels are checked against an exact area average.

#include <glib.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "gateway/pictures/image_scale.hpp"
#include "png_read.hpp"

using kiru::codec::append_base64;
using kiru::codec::decode_base64;
using kiru::gateway::content_key;
using kiru::gateway::scale_data_url;
using kiru::gateway::TextCache;
using kiru::testing::decode_png;

namespace {

constexpr std::string_view prefix = "data:image/png;base64,";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<Rgba> pixels;
    const Rgba& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Picture paint(int width, int height, const std::function<Rgba(int, int)>& colour) {
    Picture p{width, height, {}};
    p.pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p.pixels.push_back(colour(x, y));
    return p;
}

Rgba checker(int x, int y) {
    std::uint8_t v = (x + y) % 2 ? 255 : 0;
    return {v, v, v, 255};
}

std::string to_url(const std::vector<std::uint8_t>& png) {
    std::string url(prefix);
    append_base64(png.data(), png.size(), url);
    return url;
}

std::vector<std::uint8_t> encode(const Picture& p) {
    kiru::codec::ScanlineImage image;
    EXPECT_TRUE(image.reset(p.width, p.height).ok());
    for (int y = 0; y < p.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < p.width; ++x) {
            const Rgba& c = p.at(x, y);
            row[x * 4] = c.r;
            row[x * 4 + 1] = c.g;
            row[x * 4 + 2] = c.b;
            row[x * 4 + 3] = c.a;
        }
    }
    std::vector<std::uint8_t> png;
    kiru::codec::PngEncoder encoder;
    EXPECT_TRUE(encoder.encode(image, png).ok());
    return png;
}

// The same picture as an Adam7-interlaced PNG, written with libpng: such a picture is decoded whole, every
// other one a row at a time.
std::vector<std::uint8_t> encode_interlaced(const Picture& p) {
    std::vector<std::uint8_t> png;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        ADD_FAILURE() << "libpng could not write the picture";
        return {};
    }
    png_set_write_fn(
        writer, &png,
        [](png_structp w, png_bytep data, png_size_t n) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(w));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(writer, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    std::vector<png_bytep> rows;
    for (int y = 0; y < p.height; ++y)
        rows.push_back(const_cast<png_bytep>(reinterpret_cast<const std::uint8_t*>(&p.at(0, y))));
    png_write_image(writer, rows.data());
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return png;
}

// Scales and reads the result back with GLib's base64 and libpng.
Picture scale(const std::string& url, int max_side) {
    auto result = scale_data_url(url, max_side);
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok() || !result.value()) {
        ADD_FAILURE() << "the image was not scaled";
        return {};
    }
    const std::string& out = *result.value();
    EXPECT_TRUE(out.starts_with(prefix));
    std::string text = out.substr(prefix.size());
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    auto png = decode_png(bytes, size);
    g_free(bytes);
    EXPECT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 6);
    Picture p{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    for (std::size_t i = 0; i + 3 < png.rgba.size(); i += 4)
        p.pixels.push_back({png.rgba[i], png.rgba[i + 1], png.rgba[i + 2], png.rgba[i + 3]});
    return p;
}

// The exact mean of an opaque source over the rectangle that destination pixel (x, y) covers.
std::array<double, 3> area_average(const Picture& src, int width, int height, int x, int y) {
    double sx = static_cast<double>(src.width) / width, sy = static_cast<double>(src.height) / height;
    double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
    std::array<double, 3> sum{};
    for (int j = static_cast<int>(y0); j < std::min<double>(src.height, std::ceil(y1)); ++j) {
        double wy = std::min<double>(j + 1, y1) - std::max<double>(j, y0);
        for (int i = static_cast<int>(x0); i < std::min<double>(src.width, std::ceil(x1)); ++i) {
            double w = wy * (std::min<double>(i + 1, x1) - std::max<double>(i, x0));
            const Rgba& c = src.at(i, j);
            sum[0] += w * c.r;
            sum[1] += w * c.g;
            sum[2] += w * c.b;
        }
    }
    for (double& s : sum) s /= (x1 - x0) * (y1 - y0);
    return sum;
}

TEST(GatewayImage, ScreenshotShrinksToLimitKeepingItsHalves) {
    Picture src = paint(3840, 2160, [](int x, int) {
        return x < 1920 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
    });
    Picture out = scale(to_url(encode(src)), 2048);
    ASSERT_EQ(out.width, 2048);
    ASSERT_EQ(out.height, 1152);
    // The source's halves meet at x = 1920, exactly between destination columns 1023 and 1024.
    for (int y : {0, 575, 1151}) {
        for (int x : {0, 1000, 1023}) {
            const Rgba& c = out.at(x, y);
            EXPECT_TRUE(c.r >= 254 && c.g == 0 && c.b <= 1 && c.a == 255) << x << "," << y;
        }
        for (int x : {1024, 1100, 2047}) {
            const Rgba& c = out.at(x, y);
            EXPECT_TRUE(c.r <= 1 && c.g == 0 && c.b >= 254 && c.a == 255) << x << "," << y;
        }
    }
}

// Every destination pixel against the exact area average, for ratios whole and odd, moderate and extreme,
// along either axis, and for an interlaced picture. Noise shows any misplaced or misweighed sample; a
// one-pixel checkerboard must turn into flat mid-grey.
TEST(GatewayImage, PixelsAreAreaAverages) {
    std::mt19937 random(7);
    auto noise = [&](int, int) {
        auto v = random();
        return Rgba{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v >> 16), 255};
    };
    struct Case {
        const char* name;
        int width, height, max_side;
        bool checkerboard;
        int out_width, out_height;
        bool interlaced = false;
    };
    const Case cases[] = {
        {"4K checkerboard", 3840, 2160, 2048, true, 2048, 1152},
        {"odd ratio", 1001, 701, 300, false, 300, 210},
        {"tall", 100, 40000, 2048, false, 5, 2048},
        {"wide", 40000, 7, 2048, false, 2048, 1},
        {"a hundred to one", 2001, 1500, 20, true, 20, 15},
        {"interlaced, odd ratio", 1001, 701, 300, false, 300, 210, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture src = c.checkerboard ? paint(c.width, c.height, checker) : paint(c.width, c.height, noise);
        Picture out = scale(to_url(c.interlaced ? encode_interlaced(src) : encode(src)), c.max_side);
        ASSERT_EQ(out.width, c.out_width);
        ASSERT_EQ(out.height, c.out_height);
        double worst = 0;
        for (int y = 0; y < out.height; ++y) {
            for (int x = 0; x < out.width; ++x) {
                auto expected = area_average(src, out.width, out.height, x, y);
                const Rgba& got = out.at(x, y);
                worst = std::max({worst, std::abs(got.r - expected[0]), std::abs(got.g - expected[1]),
                                  std::abs(got.b - expected[2])});
                ASSERT_EQ(got.a, 255);
                if (c.checkerboard) {
                    ASSERT_NEAR(got.g, 127.5, 2) << x << "," << y;
                }
            }
        }
        EXPECT_LE(worst, 0.501);  // rounding to whole levels, and float sums
    }
}

TEST(GatewayImage, NewSizeKeepsAspect) {
    struct Case {
        int width, height, max_side, out_width, out_height;
    };
    const Case cases[] = {
        {1920, 1080, 1024, 1024, 576}, {1080, 1920, 1024, 576, 1024}, {1025, 1025, 1024, 1024, 1024},
        {3000, 1001, 1000, 1000, 334}, {4096, 3, 2048, 2048, 2},      {4097, 3, 2048, 2048, 1},
        {5000, 3, 2048, 2048, 1},      {3, 5000, 2048, 1, 2048},      {1, 3000, 1000, 1, 1000},
        {600, 400, 1, 1, 1},
    };
    auto flat = [](int, int) { return Rgba{40, 80, 120, 255}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                     std::to_string(c.max_side));
        Picture out = scale(to_url(encode(paint(c.width, c.height, flat))), c.max_side);
        EXPECT_EQ(out.width, c.out_width);
        EXPECT_EQ(out.height, c.out_height);
        for (const Rgba& px : out.pixels) {
            ASSERT_TRUE(px.r == 40 && px.g == 80 && px.b == 120 && px.a == 255);
        }
    }
}

TEST(GatewayImage, LeftAsItIs) {
    std::string small = to_url(encode(paint(2048, 1152, checker)));
    std::string big = to_url(encode(paint(3000, 10, checker)));
    // Only the header of an image within the limit is read: damage further on is the model's to report.
    std::string small_damaged = small;
    small_damaged[small.size() - 10] = '*';
    struct Case {
        const char* name;
        std::string url;
        int max_side;
    };
    const Case cases[] = {
        {"within the limit", small, 2048},
        {"damaged after its header", small_damaged, 2048},
        {"no limit", big, 0},
        {"negative limit", big, -1},
        {"JPEG", "data:image/jpeg;base64," + big.substr(prefix.size()), 100},
        {"not base64", "data:image/png," + big.substr(prefix.size()), 100},
        {"remote", "https://example.org/a.png", 100},
        {"empty", "", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = scale_data_url(c.url, c.max_side);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_FALSE(result.value().has_value());
    }
}

std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                  0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
    png.insert(png.end(), {8, 6, 0, 0, 0});
    std::uint32_t crc = libdeflate_crc32(0, png.data() + 12, 17);
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
    return png;
}

TEST(GatewayImage, UndecodableIsAnError) {
    std::vector<std::uint8_t> png = encode(paint(3000, 40, checker));
    std::string url = to_url(png);

    std::string bad_char = url;
    bad_char[url.size() / 2] = '!';
    std::vector<std::uint8_t> truncated(png.begin(),
                                        png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    std::vector<std::uint8_t> flipped = png;
    flipped[flipped.size() / 2] ^= 0x10;  // inside IDAT: the chunk's CRC no longer matches
    std::vector<std::uint8_t> huge = png_header(20000, 20000);
    std::vector<std::uint8_t> over_an_8k_screen = png_header(7072, 7071);  // 50 006 112 pixels
    std::vector<std::uint8_t> text(60, 'x');

    struct Case {
        const char* name;
        std::string url;
        std::string error;  // empty: any text
    };
    const Case cases[] = {
        {"bad base64 in the header", std::string(prefix) + "iVBO!!!!", "the image is not valid base64"},
        {"bad base64 further on", bad_char, "the image is not valid base64"},
        {"unpadded", url.substr(0, url.size() - 1), "the image is not valid base64"},
        {"not a PNG", to_url(text), std::string("PNG: ") + spng_strerror(SPNG_ESIGNATURE)},
        {"header only", to_url(png_header(3000, 40)), ""},
        {"truncated", to_url(truncated), ""},
        {"corrupt data", to_url(flipped), ""},
        {"too many pixels", to_url(huge), "PNG: an image of 20000×20000 pixels is too large to scale"},
        {"just over 50 million pixels", to_url(over_an_8k_screen),
         "PNG: an image of 7072×7071 pixels is too large to scale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = scale_data_url(c.url, 2048);
        ASSERT_FALSE(result.ok());
        if (c.error.empty()) {
            EXPECT_TRUE(result.error().starts_with("PNG: ")) << result.error();
            EXPECT_GT(result.error().size(), 8u);
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// Pixels are averaged premultiplied: the colour hidden under alpha 0 must not bleed into its neighbours,
// and a half-transparent colour must come back as it was.
TEST(GatewayImage, TransparencySurvives) {
    // Thirds of 300 pixels: invisible red, opaque blue, half-transparent orange; scaled by 3.
    Picture src = paint(300, 90, [](int x, int) {
        if (x < 100) return Rgba{255, 0, 0, 0};
        if (x < 200) return Rgba{0, 0, 255, 255};
        return Rgba{200, 100, 50, 128};
    });
    Picture out = scale(to_url(encode(src)), 100);
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 30);
    for (int y : {0, 15, 29}) {
        for (int x : {0, 20, 32}) EXPECT_EQ(out.at(x, y).a, 0) << x;
        // Column 33 covers source columns 99 to 101: one invisible, two blue.
        const Rgba& edge = out.at(33, y);
        EXPECT_NEAR(edge.a, 170, 1);
        EXPECT_TRUE(edge.r == 0 && edge.g == 0 && edge.b == 255) << int(edge.r) << "," << int(edge.b);
        for (int x : {34, 50, 65}) {
            const Rgba& c = out.at(x, y);
            EXPECT_TRUE(c.r == 0 && c.g == 0 && c.b == 255 && c.a == 255) << x;
        }
        for (int x : {67, 80, 99}) {
            const Rgba& c = out.at(x, y);
            EXPECT_NEAR(c.r, 200, 2) << x;
            EXPECT_NEAR(c.g, 100, 2) << x;
            EXPECT_NEAR(c.b, 50, 2) << x;
            EXPECT_EQ(c.a, 128) << x;
        }
    }
}

// Screenshots come from anywhere; libspng must hand every colour type over as RGBA with its transparency.
TEST(GatewayImage, ReadsEveryColourType) {
    struct Case {
        const char* name;
        png_uint_32 format;
        std::vector<std::uint8_t> left, right;  // one pixel in the format, or a colour-map index
        Rgba left_rgba, right_rgba;
    };
    const Case cases[] = {
        {"grey", PNG_FORMAT_GRAY, {100}, {200}, {100, 100, 100, 255}, {200, 200, 200, 255}},
        {"grey and alpha", PNG_FORMAT_GA, {100, 255}, {200, 0}, {100, 100, 100, 255}, {0, 0, 0, 0}},
        {"RGB", PNG_FORMAT_RGB, {10, 200, 30}, {250, 250, 0}, {10, 200, 30, 255}, {250, 250, 0, 255}},
        {"palette with transparency", PNG_FORMAT_RGBA_COLORMAP, {0}, {1}, {10, 20, 30, 255}, {0, 0, 0, 0}},
    };
    const std::uint8_t colormap[] = {10, 20, 30, 255, 200, 50, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int width = 600, height = 300;
        std::vector<std::uint8_t> pixels;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto& px = x < width / 2 ? c.left : c.right;
                pixels.insert(pixels.end(), px.begin(), px.end());
            }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = width;
        image.height = height;
        image.format = c.format;
        image.colormap_entries = 2;
        png_alloc_size_t size = 0;
        ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, colormap));
        std::vector<std::uint8_t> png(size);
        ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, colormap));
        png.resize(size);

        Picture out = scale(to_url(png), 200);
        ASSERT_EQ(out.width, 200);
        ASSERT_EQ(out.height, 100);
        for (auto [x, want] : {std::pair{50, c.left_rgba}, std::pair{150, c.right_rgba}}) {
            const Rgba& got = out.at(x, 50);
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
                << x << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b) << " " << int(got.a);
        }
    }
}

TEST(GatewayBase64, DecodesOnlyCanonicalPaddedText) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", std::string(3, '\0')},
        {"Zm9", std::nullopt},             // length not a multiple of 4
        {"Zm9vY", std::nullopt},           // ditto
        {"Zm8", std::nullopt},             // padding left out
        {"Zg=", std::nullopt},             // padding short
        {"Z===", std::nullopt},            // a lone character encodes no byte
        {"====", std::nullopt},            // padding only
        {"Zm=v", std::nullopt},            // padding before data
        {"Zg==Zm9v", std::nullopt},        // padding in the middle
        {"Zh==", std::nullopt},            // bits beyond the data set
        {"Zm9=", std::nullopt},            // ditto with one "="
        {"Zm9v\n", std::nullopt},          // a line break
        {"Zm 9v", std::nullopt},           // white space
        {"Zm9-", std::nullopt},            // the URL-safe alphabet
        {"Zm9_Zm9v", std::nullopt},        // ditto
        {"Zm9v\xc3\xa9Zm", std::nullopt},  // beyond ASCII
        {"Zm9vZm9vZm9vZm9vZm9vZm9vZm9vZ.9v", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = decode_base64(c.text);
        ASSERT_EQ(got.has_value(), c.bytes.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
        }
    }
    // A NUL is not part of the alphabet either.
    EXPECT_FALSE(decode_base64(std::string_view("Zm9\0", 4)).has_value());
}

TEST(GatewayBase64, RoundTripsEveryLengthAndByte) {
    std::mt19937 random(3);
    for (std::size_t size = 0; size < 300; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        if (size == 256)
            for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
        std::string text;
        append_base64(bytes.data(), bytes.size(), text);
        auto back = decode_base64(text);
        ASSERT_TRUE(back.has_value()) << size;
        ASSERT_EQ(*back, bytes) << size;
    }
}

// Decoded pixels in flight are bounded across the process: room is given while it lasts, and a picture that
// does not fit waits for it, or gives up when its client has gone.
TEST(GatewayPixelBudget, GivesRoomWhileItLastsAndWaitsForMore) {
    using kiru::gateway::PixelBudget;
    PixelBudget budget(100);
    std::stop_source gone;
    gone.request_stop();
    auto first = budget.acquire(60, {});
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.acquire(50, gone.get_token()));  // 110 does not fit: a stopped wait gives up
    auto second = budget.acquire(40, gone.get_token());  // 100 fits: no waiting, nothing to give up
    EXPECT_TRUE(second);
    EXPECT_FALSE(budget.acquire(1, gone.get_token()));
    second.reset();
    EXPECT_TRUE(budget.acquire(40, gone.get_token()));  // given back when the lease went
    // More than the whole budget waits for all of it, rather than for ever.
    EXPECT_FALSE(budget.acquire(1000, gone.get_token()));

    // A waiter is woken by the room given back, and one that is stopped leaves the line to those behind.
    std::optional<PixelBudget::Lease> waited;
    std::thread waiter([&] { waited = budget.acquire(80, {}); });
    std::stop_source leaving;
    std::optional<PixelBudget::Lease> given_up;
    std::thread quitter([&] { given_up = budget.acquire(90, leaving.get_token()); });
    leaving.request_stop();
    quitter.join();
    first.reset();
    waiter.join();
    EXPECT_TRUE(waited);
}

TEST(GatewayImage, ScalingStopsForAClientThatHasGone) {
    std::string url = to_url(encode(paint(3000, 40, checker)));
    std::stop_source gone;
    gone.request_stop();
    auto result = scale_data_url(url, 2048, gone.get_token());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("stopped")) << result.error();
    EXPECT_TRUE(scale_data_url(url, 2048, std::stop_source().get_token()).ok());
}

TEST(GatewayTextCache, EvictsLeastRecentlyUsedWithinItsBound) {
    TextCache cache(10);
    auto a = content_key("a"), b = content_key("b"), c = content_key("c"), d = content_key("d");
    cache.put(a, "aaaa");
    cache.put(b, "bbbb");
    EXPECT_EQ(cache.find(a), "aaaa");  // a is now the most recent
    cache.put(c, "cccc");              // 12 bytes: b goes
    EXPECT_EQ(cache.find(b), std::nullopt);
    EXPECT_EQ(cache.find(a), "aaaa");
    EXPECT_EQ(cache.find(c), "cccc");
    EXPECT_EQ(cache.size_bytes(), 8u);

    cache.put(a, "AA");  // a new value under a known key replaces the old one
    EXPECT_EQ(cache.find(a), "AA");
    EXPECT_EQ(cache.size_bytes(), 6u);

    cache.put(d, std::string(11, 'd'));  // larger than the whole bound: not kept, nothing else lost
    EXPECT_EQ(cache.find(d), std::nullopt);
    EXPECT_EQ(cache.find(a), "AA");
    EXPECT_EQ(cache.find(c), "cccc");

    cache.put(c, std::string(11, 'c'));  // nor may the stale value stay behind under its key
    EXPECT_EQ(cache.find(c), std::nullopt);
    EXPECT_EQ(cache.size_bytes(), 2u);

    cache.put(d, std::string(10, 'd'));  // exactly the bound: everything else goes
    EXPECT_EQ(cache.find(a), std::nullopt);
    EXPECT_EQ(cache.find(d), std::string(10, 'd'));
    EXPECT_EQ(cache.size_bytes(), 10u);
}

TEST(GatewayTextCache, KeysTellScreenshotsApart) {
    std::string shot(3'000'000, 'x');
    std::string other = shot;
    other.back() = 'y';
    EXPECT_EQ(content_key(shot), content_key(std::string(shot)));
    EXPECT_FALSE(content_key(shot) == content_key(other));
    EXPECT_FALSE(content_key("") == content_key(std::string_view("\0", 1)));
}

TEST(GatewayTextCache, SharedBetweenThreads) {
    TextCache cache(1000);
    auto work = [&](int seed) {
        for (int i = 0; i < 5000; ++i) {
            auto key = content_key(std::to_string((i * 7 + seed) % 64));
            if (i % 3) {
                cache.put(key, std::string(static_cast<std::size_t>(i % 50), 'v'));
            } else if (auto found = cache.find(key)) {
                ASSERT_TRUE(std::all_of(found->begin(), found->end(), [](char ch) { return ch == 'v'; }));
            }
        }
    };
    std::thread other(work, 1);
    work(2);
    other.join();
    EXPECT_LE(cache.size_bytes(), 1000u);
}

}  // namespace
