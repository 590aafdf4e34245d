// What prepare_picture writes for a model: JPEG or PNG, of the size its rule gives, or the picture as it
// came. Read back with TurboJPEG and libspng.

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle.hpp"
#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "gateway/pictures/image_profile.hpp"
#include "gateway/pictures/image_scale.hpp"

using kiru::gateway::image_profile;
using kiru::gateway::PictureFormat;
using kiru::gateway::PictureRule;
using kiru::gateway::prepare_picture;

namespace {

constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

struct Rgba {
    std::uint8_t r, g, b, a;
};

std::string png_url(int width, int height, Rgba (*colour)(int, int)) {
    kiru::codec::ScanlineImage image;
    EXPECT_TRUE(image.reset(width, height).ok());
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            Rgba c = colour(x, y);
            row[x * 4] = c.r, row[x * 4 + 1] = c.g, row[x * 4 + 2] = c.b, row[x * 4 + 3] = c.a;
        }
    }
    std::vector<std::uint8_t> png;
    kiru::codec::PngEncoder encoder;
    EXPECT_TRUE(encoder.encode(image, png).ok());
    std::string url(png_prefix);
    kiru::codec::append_base64(png.data(), png.size(), url);
    return url;
}

// Above, flat red on the left and flat blue on the right; below, red text-like strokes on white: the colour
// edges that chroma subsampling would blur.
Rgba strokes(int x, int y) {
    if (y < 540) return x < 960 ? Rgba{200, 20, 20, 255} : Rgba{20, 40, 200, 255};
    bool ink = (x / 3 + y / 5) % 4 == 0;
    return ink ? Rgba{200, 20, 20, 255} : Rgba{255, 255, 255, 255};
}
// Smooth shading with a little grain, as in a photograph: hard for PNG, easy for JPEG.
Rgba photo(int x, int y) {
    double shade = 128 + 60 * std::sin(x / 17.0) * std::cos(y / 23.0);
    int grain = static_cast<int>(
        (static_cast<unsigned>(x) * 7919u + static_cast<unsigned>(y) * 104729u) * 2654435761u >> 29);
    auto v = static_cast<std::uint8_t>(shade + grain);
    return {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2), 255};
}
Rgba see_through(int x, int y) {
    return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0,
            static_cast<std::uint8_t>(x % 2 ? 255 : 40)};
}

void destroy(void* handle) {
    tjDestroy(handle);
}
using TurboJpeg = kiru::Handle<void, destroy>;

struct JpegInfo {
    int width = 0, height = 0, subsampling = -1;
    std::vector<std::uint8_t> rgb;
};

JpegInfo read_jpeg(const std::string& url) {
    EXPECT_TRUE(url.starts_with(jpeg_prefix)) << url.substr(0, 30);
    auto bytes = kiru::codec::decode_base64(url.substr(std::min(url.size(), jpeg_prefix.size())));
    EXPECT_TRUE(bytes);
    JpegInfo info;
    if (!bytes) return info;
    TurboJpeg tj(tjInitDecompress());
    int colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(tj.get(), bytes->data(), bytes->size(), &info.width, &info.height,
                                  &info.subsampling, &colourspace),
              0);
    info.rgb.resize(std::size_t{3} * info.width * info.height);
    EXPECT_EQ(tjDecompress2(tj.get(), bytes->data(), bytes->size(), info.rgb.data(), info.width, 0,
                            info.height, TJPF_RGB, 0),
              0);
    return info;
}

void free_spng(spng_ctx* ctx) {
    spng_ctx_free(ctx);
}

std::vector<std::uint8_t> read_png_rgb(const std::string& url) {
    auto bytes = kiru::codec::decode_base64(url.substr(png_prefix.size()));
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    kiru::Handle<spng_ctx, free_spng> ctx(spng_ctx_new(0));
    spng_set_png_buffer(ctx.get(), bytes->data(), bytes->size());
    std::size_t size = 0;
    EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size), 0);
    std::vector<std::uint8_t> rgb(size);
    EXPECT_EQ(spng_decode_image(ctx.get(), rgb.data(), size, SPNG_FMT_RGB8, 0), 0);
    return rgb;
}

TEST(GatewayPicture, OpaqueScreensGoAsFullColourJpegsOfTheRulesSize) {
    std::string url = png_url(1920, 1080, strokes);
    auto out = prepare_picture(url, PictureRule{image_profile("gpt-4o-mini").rule});
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out.value());
    JpegInfo jpeg = read_jpeg(**out);
    EXPECT_EQ(jpeg.width, 1365);
    EXPECT_EQ(jpeg.height, 768);
    EXPECT_EQ(jpeg.subsampling, TJSAMP_444);
    // The same screen as a PNG when asked, of the same size.
    auto png = prepare_picture(url, PictureRule{image_profile("gpt-4o-mini").rule, 0, PictureFormat::png});
    ASSERT_TRUE(png.ok() && png.value());
    ASSERT_TRUE((*png)->starts_with(png_prefix));
    auto lossless = read_png_rgb(**png);
    ASSERT_EQ(lossless.size(), jpeg.rgb.size());
    // Flat colours keep their channels (in the wrong order red and blue would trade places), and the strokes
    // stay close to the lossless picture on average.
    auto at = [&](const std::vector<std::uint8_t>& rgb, int x, int y) {
        return &rgb[(std::size_t{1} * y * 1365 + x) * 3];
    };
    for (auto [x, y] : {std::pair{300, 150}, std::pair{1000, 150}}) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(at(jpeg.rgb, x, y)[c], at(lossless, x, y)[c], 6) << x << "," << y;
    }
    EXPECT_GT(at(jpeg.rgb, 300, 150)[0], 180);
    EXPECT_GT(at(jpeg.rgb, 1000, 150)[2], 180);
    double total = 0;
    for (std::size_t i = 0; i < lossless.size(); ++i) total += std::abs(int(lossless[i]) - int(jpeg.rgb[i]));
    EXPECT_LT(total / lossless.size(), 12.0);
}

TEST(GatewayPicture, WhatGoesAsItCameOrStaysPng) {
    const PictureRule jpeg{image_profile("gpt-4o").rule};
    // Within the rule, and smaller as the PNG it is (flat colour): unchanged.
    std::string flat = png_url(640, 400, [](int, int) { return Rgba{30, 30, 30, 255}; });
    auto same = prepare_picture(flat, jpeg);
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_FALSE(same.value());

    // Within the rule, but far smaller as a JPEG (a photo-like picture): a JPEG of the same size.
    std::string busy = png_url(640, 400, photo);
    auto smaller = prepare_picture(busy, jpeg);
    ASSERT_TRUE(smaller.ok() && smaller.value());
    EXPECT_LT((*smaller)->size(), busy.size());
    JpegInfo info = read_jpeg(**smaller);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 400);

    // Within the rule as a PNG: not even decoded.
    auto png = prepare_picture(busy, PictureRule{jpeg.size, 0, PictureFormat::png});
    ASSERT_TRUE(png.ok());
    EXPECT_FALSE(png.value());

    // Real transparency stays a PNG, scaled.
    std::string glass = png_url(3000, 200, see_through);
    auto kept = prepare_picture(glass, jpeg);
    ASSERT_TRUE(kept.ok() && kept.value());
    EXPECT_TRUE((*kept)->starts_with(png_prefix));
    EXPECT_EQ(read_png_rgb(**kept).size(), std::size_t{3} * 2048 * 137);

    // Not a PNG at all: passed on.
    auto other = prepare_picture("data:image/webp;base64,UklGRg==", jpeg);
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.value());
}

}  // namespace
