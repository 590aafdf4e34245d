/*
 * Prepares PNG data URLs for sending, as smaller PNG or JPEG data URLs. The header alone settles
 * the target size; only when there is work to do is room leased from the budget, the picture
 * decoded straight to that size and the result encoded. An empty optional means the URL goes as it
 * is, which callers must keep apart from an error. The benchmark's pair, fitted_picture and
 * encode_jpeg, runs the same steps separately, without budget or stop.
 */
#include "gateway/pictures/image_scale.hpp"

#include <algorithm>
#include <bit>

#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "gateway/pictures/decode.hpp"
#include "gateway/pictures/encode.hpp"

namespace kiru::gateway {

namespace {

Status too_large(const PngHeader& h) {
    return make_error("PNG: an image of " + std::to_string(h.width) + "×" + std::to_string(h.height) +
                      " pixels is too large to scale");
}

}  // namespace

// A header error is folded into nullopt here, while prepare_picture reports it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_url_size(std::string_view url) {
    if (!url.starts_with(png_prefix)) return std::nullopt;
    auto header = read_url_header(url);
    if (!header) return std::nullopt;
    return std::pair{header->width, header->height};
}

Result<std::optional<std::string>> scale_data_url(std::string_view data_url, int max_side,
                                                  std::stop_token stop, PixelBudget& budget) {
    // Returns before the URL is looked at, so even a broken PNG gives no error here.
    if (max_side <= 0) return Result<std::optional<std::string>>(std::nullopt);
    // The limit goes in as long_side, so the rule's separate cap stays 0; the quality is not read
    // for PNG.
    return prepare_picture(data_url, PictureRule{SizeRule{.long_side = max_side}, 0, PictureFormat::png},
                           std::move(stop), budget);
}

Result<std::optional<std::string>> prepare_picture(std::string_view url, const PictureRule& rule,
                                                   std::stop_token stop, PixelBudget& budget) {
    using Out = Result<std::optional<std::string>>;
    if (!url.starts_with(png_prefix)) return Out(std::nullopt);
    // The header alone decides whether there is anything to do: every question resends every screenshot,
    // and an image already small enough is passed on without decoding the rest.
    auto header = read_url_header(url);
    if (!header) return Error{header.error()};
    // Header sides are unsigned 32-bit and may not fit an int: 3,000,000,000 is clamped to
    // 50,000,000. The pixel check below uses the unclamped values.
    const int w = static_cast<int>(std::min<std::uint32_t>(header->width, max_decoded_pixels));
    const int h = static_cast<int>(std::min<std::uint32_t>(header->height, max_decoded_pixels));
    PictureSize target = fitted_size(w, h, rule.size, rule.max_side);
    const bool fits = target == PictureSize{w, h};
    const bool jpeg = rule.format == PictureFormat::jpeg;
    // A fitting picture goes on when JPEG is wanted, since only decoding shows whether it is
    // opaque and only encoding whether it shrinks.
    if (fits && !jpeg) return Out(std::nullopt);
    // Multiplied in 64 bits, where two 32-bit sides cannot overflow. 7680×4320 is 33,177,600 and
    // passes.
    if (std::uint64_t{header->width} * header->height > max_decoded_pixels)
        return Error{too_large(*header).error()};

    // A source row with its sums (4 bytes and 4 floats a pixel), and the result twice over (its pixels and
    // the scanlines or JPEG they are written into); an interlaced picture is held whole as well.
    const std::size_t result_pixels =
        static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height);
    // For 3840×2160 reduced to 1568×882: 76,800 + 11,063,808 bytes, about 11 MB; interlaced adds
    // another 33,177,600.
    const std::size_t pixel_bytes =
        std::size_t{header->width} * 20 + result_pixels * 8 +
        (header->interlaced ? std::size_t{header->width} * header->height * 4 : 0);
    // The lease is held until return, so it covers encoding too.
    auto lease = budget.acquire(pixel_bytes, stop);
    if (!lease) return make_error(picture_stopped().error());
    auto rendered = decode_to_size(header->base64, target.width, target.height, stop);
    if (!rendered) return Error{rendered.error()};
    // The encoders below take no stop token, so this is the last chance to give up.
    if (stop.stop_requested()) return make_error(picture_stopped().error());
    const Pixels& pixels = rendered->pixels;

    if (jpeg && rendered->opaque) {
        auto encoded = jpeg_of(reinterpret_cast<const std::uint8_t*>(pixels.data.get()), pixels.width,
                               pixels.height, rule.quality);
        if (!encoded) return Error{encoded.error()};
        // A picture within the rule goes as a JPEG only where that saves bytes (a flat diagram may not).
        if (fits && codec::base64_size(encoded->size()) >= header->base64.size()) return Out(std::nullopt);
        return Out(std::optional<std::string>(data_url(jpeg_prefix, *encoded)));
    }
    // Only a picture with transparency gets here while fitting; writing it again as PNG would gain
    // nothing.
    if (fits) return Out(std::nullopt);
    codec::ScanlineImage image;
    if (Status s = write_rows(pixels, rendered->opaque, image); !s) return make_error(s.error());
    std::vector<std::uint8_t> encoded;
    codec::PngEncoder encoder;
    if (Status s = encoder.encode(image, encoded); !s) return make_error(s.error());
    return Out(std::optional<std::string>(data_url(png_prefix, encoded)));
}

Result<RgbPicture> fitted_picture(std::string_view url, const PictureRule& rule) {
    if (!url.starts_with(png_prefix)) return make_error("not a PNG data URL");
    auto header = read_url_header(url);
    if (!header) return Error{header.error()};
    // Checked before the casts below, which could otherwise overflow an int.
    if (std::uint64_t{header->width} * header->height > max_decoded_pixels)
        return Error{too_large(*header).error()};
    PictureSize target = fitted_size(static_cast<int>(header->width), static_cast<int>(header->height),
                                     rule.size, rule.max_side);
    auto rendered = decode_to_size(header->base64, target.width, target.height, {});
    if (!rendered) return Error{rendered.error()};
    RgbPicture out{target.width, target.height, {}};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rendered->pixels.data.get());
    out.bgrx.assign(bytes, bytes + std::size_t{4} * target.width * target.height);
    // The pixels are native words with alpha on top: 0xFF102030 lies in memory as 30 20 10 FF only
    // on little-endian machines, so elsewhere each group of four is reversed.
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < out.bgrx.size(); i += 4) std::reverse(&out.bgrx[i], &out.bgrx[i] + 4);
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbPicture& picture, int quality) {
    return jpeg_of(picture.bgrx.data(), picture.width, picture.height, quality, /*bgrx_bytes=*/true);
}

}  // namespace kiru::gateway
