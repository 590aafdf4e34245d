#pragma once
// Screenshots made smaller before they go to the model: every vision model's provider scales a picture down
// to a size of its own anyway (image_profile.hpp), and every question resends every screenshot of the chat.
// Pure functions and a cache, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "gateway/pictures/image_profile.hpp"
#include "gateway/pictures/picture_format.hpp"
#include "gateway/pictures/pixel_budget.hpp"
#include "gateway/pictures/text_cache.hpp"

namespace kiru::gateway {

// A few kilobytes of PNG can claim a picture that decodes to gigabytes. An 8K screen has 33 million pixels;
// anything over this is no screenshot, and is never decoded.
inline constexpr std::uint64_t max_decoded_pixels = 50'000'000;

// Width and height of a `data:image/png;base64,` URL's picture, read from its header alone (deciding what to
// do with a picture must not cost decoding it); nothing for another kind of URL or an unreadable header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_url_size(std::string_view url);

// A `data:image/png;base64,` URL whose image is larger than `max_side` on its long side, scaled down with an
// area-averaging filter so that its long side is `max_side` (the short side rounded, at least 1), aspect
// kept, and written again as a PNG data URL with the same prefix. Nothing when the image is left as it is:
// `max_side` 0 or less, a long side within the limit (then only the PNG's header is read), or a URL that is
// not a base64 PNG (another image type is passed on untouched). An error, a short English text, when it
// claims to be a PNG and its header, or the whole image where it is to be scaled, does not decode, when it
// has more than max_decoded_pixels, or when `stop` is requested (checked while waiting for room in
// `budget`, before decoding and before each step of scaling).
Result<std::optional<std::string>> scale_data_url(std::string_view data_url, int max_side,
                                                  std::stop_token stop = {},
                                                  PixelBudget& budget = PixelBudget::process());

// The JPEG quality: the lowest at which the benchmark's 4K screens of small code, scaled for each profile,
// keep a luma SSIM of at least 0.97 against the same picture sent losslessly (bench/gateway_bench.py).
inline constexpr int jpeg_quality = 60;

// Everything that shapes what a picture becomes; a cache of prepared pictures keys on all of it.
struct PictureRule {
    SizeRule size;
    int max_side = 0;  // a cap on the long side on top of `size`; 0: none
    PictureFormat format = PictureFormat::jpeg;
    int quality = jpeg_quality;
    bool operator==(const PictureRule&) const = default;
};

// A `data:image/png;base64,` URL as the model is to get it: scaled down to fitted_size with the same filter
// as scale_data_url, written as a baseline JPEG without chroma subsampling (`data:image/jpeg;base64,`; small
// coloured text stays sharp) when the format is JPEG and the picture is opaque, as a PNG otherwise. Every
// model and local server reads baseline JPEG; a picture with real transparency stays PNG. Nothing when the
// URL goes as it is: not a base64 PNG, or already within the rule and no smaller as a JPEG (within the rule
// as a PNG: only the header is read). Errors and `stop` as for scale_data_url.
Result<std::optional<std::string>> prepare_picture(std::string_view data_url, const PictureRule& rule,
                                                   std::stop_token stop = {},
                                                   PixelBudget& budget = PixelBudget::process());

// For the benchmark's measure of quality: a PNG data URL's pixels fitted to `rule` (B, G, R, X bytes, rows
// packed), and those pixels as the JPEG prepare_picture would write.
struct RgbPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgrx;
};
Result<RgbPicture> fitted_picture(std::string_view data_url, const PictureRule& rule);
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbPicture& picture, int quality);

}  // namespace kiru::gateway
