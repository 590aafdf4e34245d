#include "gateway/pictures/decode.hpp"

#include <spng.h>

#include <limits>
#include <new>
#include <string>

#include "base/handle.hpp"
#include "codec/base64.hpp"

namespace kiru::gateway {

namespace {

// Signature and IHDR chunk: everything a PNG says about its size, 33 bytes, 44 base64 characters.
constexpr std::size_t header_bytes = 33;
constexpr std::size_t header_chars = header_bytes / 3 * 4;

// How often a decode looks whether anyone still waits for it: a 4K screen is about 30 such blocks.
constexpr int rows_between_stop_checks = 64;

using SpngPtr = Handle<spng_ctx, spng_ctx_free>;

std::string spng_error(int code) {
    return std::string("PNG: ") + spng_strerror(code);
}

SpngPtr new_decoder(const std::vector<std::uint8_t>& png) {
    // Each IDAT chunk's CRC already covers the compressed bytes; the zlib stream's own Adler-32 over the
    // inflated ones would cost another pass (5 % of the whole).
    SpngPtr ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx) return ctx;
    // An ancillary chunk with a bad checksum costs the chunk, not the picture.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    // Text and colour-profile chunks inflate too; the picture needs none of them.
    spng_set_chunk_limits(ctx.get(), std::numeric_limits<std::uint32_t>::max() / 2, std::size_t{64} << 20);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    return ctx;
}

Result<spng_ihdr> read_header(const std::vector<std::uint8_t>& png) {
    SpngPtr ctx = new_decoder(png);
    if (!ctx) return make_error(spng_error(SPNG_EMEM));
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return make_error(spng_error(rc));
    return ihdr;
}

// Decodes the PNG and reduces it to width × height as it goes. A non-interlaced picture (every screenshot)
// is read a row at a time; an interlaced one only comes whole, and is reduced from the whole.
Result<Decoded> decode_reduced(const std::vector<std::uint8_t>& png, int width, int height,
                               const std::stop_token& stop) {
    SpngPtr ctx = new_decoder(png);
    if (!ctx) return make_error(spng_error(SPNG_EMEM));
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return make_error(spng_error(rc));
    // The caller has refused sizes over max_decoded_pixels from these same header bytes.
    const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
    std::size_t expected = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &expected))
        return make_error(spng_error(rc));
    if (expected != row_bytes * ihdr.height) return make_error(spng_error(SPNG_EINTERNAL));

    auto out = allocate_image(width, height);
    if (!out) return Error{out.error()};
    Decoded decoded{std::move(out.value()), true};
    AreaReducer reducer(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), decoded.pixels);

    if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
        std::vector<std::uint8_t> whole;
        try {
            whole.resize(expected);
        } catch (const std::bad_alloc&) {
            return make_error("not enough memory for an image of " + std::to_string(ihdr.width) + "×" +
                              std::to_string(ihdr.height) + " pixels");
        }
        if (int rc =
                spng_decode_image(ctx.get(), whole.data(), whole.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
            return make_error(spng_error(rc));
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            if (y % rows_between_stop_checks == 0 && stop.stop_requested())
                return Error{picture_stopped().error()};
            std::uint8_t* row = whole.data() + y * row_bytes;
            decoded.opaque &= premultiply(row, ihdr.width);
            reducer.add(row);
        }
    } else {
        if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                                       SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
            return make_error(spng_error(rc));
        std::vector<std::uint8_t> row(row_bytes);
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            if (y % rows_between_stop_checks == 0 && stop.stop_requested())
                return Error{picture_stopped().error()};
            // The last row's decode says the image has ended.
            int rc = spng_decode_row(ctx.get(), row.data(), row.size());
            if (rc != 0 && !(rc == SPNG_EOI && y + 1 == ihdr.height)) return make_error(spng_error(rc));
            decoded.opaque &= premultiply(row.data(), ihdr.width);
            reducer.add(row.data());
        }
    }
    if (!reducer.complete()) return make_error(spng_error(SPNG_EINTERNAL));
    return decoded;
}

}  // namespace

Status picture_stopped() {
    return make_error("stopped: nobody waits for the image any more");
}

Result<Decoded> decode_to_size(std::string_view base64, int width, int height, const std::stop_token& stop) {
    if (stop.stop_requested()) return Error{picture_stopped().error()};
    auto png = codec::decode_base64(base64);
    if (!png) return make_error("the image is not valid base64");
    return decode_reduced(*png, width, height, stop);
}

Result<PngHeader> read_url_header(std::string_view data_url) {
    PngHeader h{data_url.substr(png_prefix.size())};
    auto head =
        codec::decode_base64(h.base64.size() > header_chars ? h.base64.substr(0, header_chars) : h.base64);
    if (!head) return make_error("the image is not valid base64");
    auto ihdr = read_header(*head);
    if (!ihdr) return make_error(ihdr.error());
    h.width = ihdr->width;
    h.height = ihdr->height;
    h.interlaced = ihdr->interlace_method != SPNG_INTERLACE_NONE;
    return h;
}

}  // namespace kiru::gateway
