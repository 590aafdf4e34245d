// How legible screens stay as JPEG: each PNG given is fitted to a model's size rule as the gateway does it,
// then written as a JPEG at each quality and decoded again; the luma SSIM against the same-size lossless
// picture, and the bytes, are printed per quality. bench/gateway_bench.py runs it on its 4K screens of code
// and picks the lowest quality that keeps every screen at SSIM 0.97 or more.
//
//    jpeg_quality_bench MODEL FILE.png...
//
// Prints one line per quality: "quality min_ssim mean_ssim mean_bytes", then "chosen <the gateway's>".

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/handle.hpp"
#include "codec/base64.hpp"
#include "gateway/pictures/image_profile.hpp"
#include "gateway/pictures/image_scale.hpp"

namespace {

using namespace kiru::gateway;

void destroy(void* handle) {
    tjDestroy(handle);
}

// BT.601 luma, as JPEG computes it.
std::vector<float> luma_of_bgrx(const RgbPicture& p) {
    std::vector<float> y(std::size_t{1} * p.width * p.height);
    for (std::size_t i = 0; i < y.size(); ++i) {
        const std::uint8_t* px = &p.bgrx[i * 4];
        y[i] = 0.299f * px[2] + 0.587f * px[1] + 0.114f * px[0];
    }
    return y;
}

std::vector<float> luma_of_jpeg(const std::vector<std::uint8_t>& jpeg, int width, int height) {
    kiru::Handle<void, destroy> tj(tjInitDecompress());
    std::vector<std::uint8_t> rgb(std::size_t{3} * width * height);
    if (tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0)
        return {};
    std::vector<float> y(std::size_t{1} * width * height);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = 0.299f * rgb[i * 3] + 0.587f * rgb[i * 3 + 1] + 0.114f * rgb[i * 3 + 2];
    return y;
}

// Mean SSIM over 8×8 windows every 4 pixels (the usual constants for 8-bit levels).
double ssim(const std::vector<float>& a, const std::vector<float>& b, int width, int height) {
    constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0;
    long windows = 0;
    for (int y0 = 0; y0 + 8 <= height; y0 += 4) {
        for (int x0 = 0; x0 + 8 <= width; x0 += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int y = y0; y < y0 + 8; ++y) {
                for (int x = x0; x < x0 + 8; ++x) {
                    double va = a[std::size_t{1} * y * width + x], vb = b[std::size_t{1} * y * width + x];
                    sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
                }
            }
            double n = 64, ma = sa / n, mb = sb / n;
            double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
            total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    }
    return windows ? total / windows : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL FILE.png...\n", argv[0]);
        return 2;
    }
    PictureRule rule{image_profile(argv[1]).rule};
    struct Screen {
        RgbPicture picture;
        std::vector<float> luma;
    };
    std::vector<Screen> screens;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string url = "data:image/png;base64,";
        kiru::codec::append_base64(png.data(), png.size(), url);
        auto picture = fitted_picture(url, rule);
        if (!picture) {
            std::fprintf(stderr, "%s: %s\n", argv[i], picture.error().c_str());
            return 1;
        }
        Screen s{std::move(picture.value()), {}};
        s.luma = luma_of_bgrx(s.picture);
        screens.push_back(std::move(s));
    }
    for (int quality = 50; quality <= 95; quality += 5) {
        double worst = 1, sum = 0, bytes = 0;
        for (const auto& s : screens) {
            auto jpeg = encode_jpeg(s.picture, quality);
            if (!jpeg) {
                std::fprintf(stderr, "%s\n", jpeg.error().c_str());
                return 1;
            }
            double v = ssim(s.luma, luma_of_jpeg(*jpeg, s.picture.width, s.picture.height), s.picture.width,
                            s.picture.height);
            worst = std::min(worst, v);
            sum += v;
            bytes += static_cast<double>(jpeg->size());
        }
        std::printf("%d %.4f %.4f %.0f\n", quality, worst, sum / screens.size(), bytes / screens.size());
    }
    std::printf("chosen %d %dx%d\n", jpeg_quality, screens[0].picture.width, screens[0].picture.height);
    return 0;
}
