#include "gateway/image_scale.hpp"

#include <pixman.h>
#include <spng.h>
#include <turbojpeg.h>
#include <sys/mman.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "base/handle.hpp"
#include "codec/base64.hpp"
#include "codec/png.hpp"

namespace kiru::gateway {

namespace {

constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

// Decoded pixels in flight across the process: a few 8K screens at once, not the machine's memory.
constexpr std::size_t process_budget = std::size_t{512} << 20;

// Signature and IHDR chunk: everything a PNG says about its size, 33 bytes, 44 base64 characters.
constexpr std::size_t header_bytes = 33;
constexpr std::size_t header_chars = header_bytes / 3 * 4;

// pixman weighs each source pixel with the product of two 16.16 weights, rounded to 1/65536: the fewer
// 65536ths a pixel gets, the further the average drifts (measured: within a level up to about 4000 source
// pixels per output pixel, 5 levels at 7000, black at 512 × 512 where every weight rounds to zero). Larger
// reductions go in steps of at most 16 per side.
constexpr double max_stage_area = 1024;
constexpr int stage_step = 16;

// pixman works in 16.16 fixed point and silently draws nothing when a transformed extent leaves the 16-bit
// range, so a stage is cut into tiles whose source stays well inside it.
constexpr int max_tile_source = 16384;
// A destination pixel reads the source pixels its area touches, give or take pixman's rounding of the
// sampling position to a subpixel phase: a tile reads a few more on each side, so that its edges see their
// real neighbours rather than padding.
constexpr int tile_margin = 3;

// Subpixel phases of the filter: 8 bits keeps the area average within about one level of the exact one at
// any ratio (4 bits was off by up to 7 levels on black-and-white noise).
constexpr int subsample_bits = 8;

// The C library's own functions may not be named as template arguments: a small wrapper.
void free_filter(pixman_fixed_t* params) {
    std::free(params);
}

void destroy_turbojpeg(void* handle) {
    tjDestroy(handle);
}
void free_turbojpeg(unsigned char* buffer) {
    tjFree(buffer);
}

using SpngPtr = Handle<spng_ctx, spng_ctx_free>;
using TurboJpegPtr = Handle<void, destroy_turbojpeg>;
using JpegBufferPtr = Handle<unsigned char, free_turbojpeg>;
using PixmanImagePtr = Handle<pixman_image_t, pixman_image_unref>;
// pixman's filter parameters, from malloc.
using FilterParamsPtr = Handle<pixman_fixed_t, free_filter>;

void free_pixels(std::uint32_t* p) {
    std::free(p);
}

// A 4K screen decodes to 33 MB that a fresh allocation touches page by page: on this platform's virtual
// machines the page faults alone took as long as decoding (measured: 290 ms for the first picture against
// 140 ms once malloc reused memory). Large buffers are asked to be backed by 2 MB pages, which the kernel
// gives on request ("madvise" is the usual transparent hugepage setting).
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::uint32_t* allocate_pixels(std::size_t count) {
    std::size_t bytes = count * sizeof(std::uint32_t);
    if (bytes < 2 * huge_page) return static_cast<std::uint32_t*>(std::malloc(bytes));
    bytes = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, bytes);
    if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<std::uint32_t*>(p);
}

// Premultiplied pixels as pixman's a8r8g8b8 (alpha in the top byte of each 32-bit word): its separable
// convolution has a specialised fetcher for that format, twice as fast as the general one.
struct Pixels {
    int width = 0, height = 0;
    Handle<std::uint32_t, free_pixels> data;
};

// `cleared`: pixels that no one may ever see uninitialised. A composite that pixman refuses draws nothing and
// says nothing; what the model then gets must be blank, not old heap contents.
Result<Pixels> allocate(int width, int height, bool cleared) {
    Pixels p{width, height, nullptr};
    auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    p.data.reset(allocate_pixels(count));
    if (!p.data) {
        return make_error("not enough memory for an image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels");
    }
    if (cleared) std::memset(p.data.get(), 0, count * sizeof(std::uint32_t));
    return p;
}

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

struct Decoded {
    Pixels pixels;
    bool opaque = true;
};

// Decodes to RGBA8 with tRNS applied, then turns the pixels in place into premultiplied a8r8g8b8.
Result<Decoded> decode(const std::vector<std::uint8_t>& png) {
    SpngPtr ctx = new_decoder(png);
    if (!ctx) return make_error(spng_error(SPNG_EMEM));
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return make_error(spng_error(rc));
    // The caller has refused sizes over max_decoded_pixels from these same header bytes.
    auto pixels = allocate(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), false);
    if (!pixels) return make_error(pixels.error());
    std::size_t size = std::size_t{ihdr.width} * ihdr.height * 4;
    std::size_t expected = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &expected))
        return make_error(spng_error(rc));
    if (expected != size) return make_error(spng_error(SPNG_EINTERNAL));
    if (int rc = spng_decode_image(ctx.get(), pixels->data.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
        return make_error(spng_error(rc));
    }

    // Two passes: a branch-free one that moves the channels and finds out whether any pixel is see-through,
    // and only if one is (screenshots are opaque), a second that premultiplies.
    Decoded out{std::move(pixels.value()), true};
    std::uint32_t* p = out.pixels.data.get();
    std::size_t count = std::size_t{ihdr.width} * ihdr.height;
    std::uint32_t all_alpha = 255;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v = p[i];  // R, G, B, A in memory order
        std::uint32_t r, g, b, a;
        if constexpr (std::endian::native == std::endian::little) {
            r = v & 0xff, g = (v >> 8) & 0xff, b = (v >> 16) & 0xff, a = v >> 24;
        } else {
            r = v >> 24, g = (v >> 16) & 0xff, b = (v >> 8) & 0xff, a = v & 0xff;
        }
        all_alpha &= a;
        p[i] = a << 24 | r << 16 | g << 8 | b;
    }
    out.opaque = all_alpha == 255;
    if (out.opaque) return out;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t a = p[i] >> 24;
        if (a == 255) continue;
        // c·a/255, rounded, without a division.
        auto mul = [a](std::uint32_t c) {
            std::uint32_t t = c * a + 128;
            return (t + (t >> 8)) >> 8;
        };
        p[i] = a << 24 | mul((p[i] >> 16) & 0xff) << 16 | mul((p[i] >> 8) & 0xff) << 8 | mul(p[i] & 0xff);
    }
    return out;
}

pixman_fixed_t to_fixed(double v) {
    return static_cast<pixman_fixed_t>(std::llround(v * 65536.0));
}

// One stage of box reconstruction and box sampling: each destination pixel is the area average of the source
// rectangle it covers.
Result<Pixels> scale_stage(const Pixels& src, int width, int height) {
    auto made = allocate(width, height, true);
    if (!made) return made;
    Pixels& dst = made.value();

    double sx = static_cast<double>(src.width) / width;
    double sy = static_cast<double>(src.height) / height;
    int n_params = 0;
    FilterParamsPtr params(pixman_filter_create_separable_convolution(
        &n_params, to_fixed(sx), to_fixed(sy), PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX,
        PIXMAN_KERNEL_BOX, subsample_bits, subsample_bits));
    if (!params) return make_error("not enough memory for the scaling filter");

    int tile_w = std::max(1, static_cast<int>(max_tile_source / sx));
    int tile_h = std::max(1, static_cast<int>(max_tile_source / sy));
    for (int ty = 0; ty < height; ty += tile_h) {
        int th = std::min(tile_h, height - ty);
        int y0 = std::max(0, static_cast<int>(std::floor(ty * sy)) - tile_margin);
        int y1 = std::min(src.height, static_cast<int>(std::ceil((ty + th) * sy)) + tile_margin);
        for (int tx = 0; tx < width; tx += tile_w) {
            int tw = std::min(tile_w, width - tx);
            int x0 = std::max(0, static_cast<int>(std::floor(tx * sx)) - tile_margin);
            int x1 = std::min(src.width, static_cast<int>(std::ceil((tx + tw) * sx)) + tile_margin);

            PixmanImagePtr from(pixman_image_create_bits_no_clear(
                PIXMAN_a8r8g8b8, x1 - x0, y1 - y0,
                src.data.get() + static_cast<std::size_t>(y0) * src.width + x0, src.width * 4));
            PixmanImagePtr to(pixman_image_create_bits_no_clear(
                PIXMAN_a8r8g8b8, tw, th, dst.data.get() + static_cast<std::size_t>(ty) * width + tx,
                width * 4));
            if (!from || !to) return make_error("not enough memory to scale the image");

            // Tile pixel (u, v) samples the source at ((tx + u + ½)·sx, (ty + v + ½)·sy), here relative to
            // the tile's source corner.
            pixman_transform_t transform;
            pixman_transform_init_identity(&transform);
            transform.matrix[0][0] = to_fixed(sx);
            transform.matrix[0][2] = to_fixed(tx * sx - x0);
            transform.matrix[1][1] = to_fixed(sy);
            transform.matrix[1][2] = to_fixed(ty * sy - y0);
            if (!pixman_image_set_transform(from.get(), &transform) ||
                !pixman_image_set_filter(from.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.get(),
                                         n_params)) {
                return make_error("not enough memory to scale the image");
            }
            // The edge pixels continue outward, so that borders are not blended with transparency. Inside
            // the image a tile's margin holds real pixels, and the padding is never reached.
            pixman_image_set_repeat(from.get(), PIXMAN_REPEAT_PAD);
            pixman_image_composite32(PIXMAN_OP_SRC, from.get(), nullptr, to.get(), 0, 0, 0, 0, 0, 0, tw, th);
        }
    }
    return made;
}

int next_stage_side(int from, int to) {
    if (from <= to * stage_step) return to;
    return (from + stage_step - 1) / stage_step;
}

Status stopped() {
    return make_error("stopped: nobody waits for the image any more");
}

Result<Pixels> scale(Pixels src, int width, int height, const std::stop_token& stop) {
    while (src.width != width || src.height != height) {
        if (stop.stop_requested()) return Error{stopped().error()};
        int w = width, h = height;
        if (static_cast<double>(src.width) / width * src.height / height > max_stage_area) {
            w = next_stage_side(src.width, width);
            h = next_stage_side(src.height, height);
        }
        auto next = scale_stage(src, w, h);
        if (!next) return next;
        src = std::move(next.value());
    }
    return src;
}

// Back to straight RGBA, in PNG's scanlines.
Status write_rows(const Pixels& pixels, bool opaque, codec::ScanlineImage& image) {
    if (Status s = image.reset(pixels.width, pixels.height); !s) return s;
    const std::uint32_t* p = pixels.data.get();
    for (int y = 0; y < pixels.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < pixels.width; ++x, ++p, row += 4) {
            std::uint32_t v = *p;
            std::uint32_t a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
            if (opaque) {
                // An average of opaque pixels is opaque, whatever pixman's rounding says.
                a = 255;
            } else if (a == 0) {
                r = g = b = 0;
            } else if (a != 255) {
                auto unmul = [a](std::uint32_t c) {
                    return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
                };
                r = unmul(r);
                g = unmul(g);
                b = unmul(b);
            }
            row[0] = static_cast<std::uint8_t>(r);
            row[1] = static_cast<std::uint8_t>(g);
            row[2] = static_cast<std::uint8_t>(b);
            row[3] = static_cast<std::uint8_t>(a);
        }
    }
    return Status::success();
}

// Decodes and scales, holding the full-size pixels no longer than needed.
Result<Decoded> render(std::string_view base64, int width, int height, const std::stop_token& stop) {
    Decoded decoded;
    {
        if (stop.stop_requested()) return Error{stopped().error()};
        auto png = codec::decode_base64(base64);
        if (!png) return make_error("the image is not valid base64");
        auto d = decode(*png);
        if (!d) return make_error(d.error());
        decoded = std::move(d.value());
    }
    auto scaled = scale(std::move(decoded.pixels), width, height, stop);
    if (!scaled) return make_error(scaled.error());
    decoded.pixels = std::move(scaled.value());
    return decoded;
}

// Opaque a8r8g8b8 words are B, G, R, X bytes in a little-endian machine's memory: TurboJPEG reads them as
// they lie, with no copy.
constexpr int native_format = std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;

Result<std::vector<std::uint8_t>> jpeg_of(const std::uint8_t* pixels, int width, int height, int quality,
                                          int format = native_format) {
    TurboJpegPtr tj(tjInitCompress());
    if (!tj) return make_error(std::string("JPEG: ") + tjGetErrorStr());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj.get(), pixels, width, width * 4, height, format, &out, &size, TJSAMP_444, quality, 0);
    JpegBufferPtr owned(out);
    if (rc != 0) return make_error(std::string("JPEG: ") + tjGetErrorStr2(tj.get()));
    return std::vector<std::uint8_t>(out, out + size);
}

std::string data_url(std::string_view prefix, const std::vector<std::uint8_t>& bytes) {
    std::string url;
    url.reserve(prefix.size() + codec::base64_size(bytes.size()));
    url.append(prefix);
    codec::append_base64(bytes.data(), bytes.size(), url);
    return url;
}

struct Header {
    std::string_view base64;  // the PNG, after the prefix
    std::uint32_t width = 0, height = 0;
};

Result<Header> read_url_header(std::string_view data_url) {
    Header h{data_url.substr(png_prefix.size())};
    auto head = codec::decode_base64(h.base64.size() > header_chars ? h.base64.substr(0, header_chars) : h.base64);
    if (!head) return make_error("the image is not valid base64");
    auto ihdr = read_header(*head);
    if (!ihdr) return make_error(ihdr.error());
    h.width = ihdr->width;
    h.height = ihdr->height;
    return h;
}

Status too_large(const Header& h) {
    return make_error("PNG: an image of " + std::to_string(h.width) + "×" + std::to_string(h.height) +
                      " pixels is too large to scale");
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_url_size(std::string_view url) {
    if (!url.starts_with(png_prefix)) return std::nullopt;
    auto header = read_url_header(url);
    if (!header) return std::nullopt;
    return std::pair{header->width, header->height};
}

PixelBudget::Lease::~Lease() {
    if (budget_) budget_->release(bytes_);
}

std::optional<PixelBudget::Lease> PixelBudget::acquire(std::size_t bytes, std::stop_token stop) {
    bytes = std::min(bytes, capacity_);
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    const bool fits =
        changed_.wait(lock, stop, [&] { return queue_.front() == ticket && used_ + bytes <= capacity_; });
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // Whether this one got its room or gave up, the next in line may fit now.
    changed_.notify_all();
    if (!fits) return std::nullopt;
    used_ += bytes;
    return Lease(this, bytes);
}

void PixelBudget::release(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    changed_.notify_all();
}

PixelBudget& PixelBudget::process() {
    static PixelBudget budget(process_budget);
    return budget;
}

Result<std::optional<std::string>> scale_data_url(std::string_view data_url, int max_side,
                                                  std::stop_token stop, PixelBudget& budget) {
    if (max_side <= 0) return Result<std::optional<std::string>>(std::nullopt);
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
    const int w = static_cast<int>(std::min<std::uint32_t>(header->width, max_decoded_pixels));
    const int h = static_cast<int>(std::min<std::uint32_t>(header->height, max_decoded_pixels));
    PictureSize target = fitted_size(w, h, rule.size, rule.max_side);
    const bool fits = target == PictureSize{w, h};
    const bool jpeg = rule.format == PictureFormat::jpeg;
    if (fits && !jpeg) return Out(std::nullopt);
    if (std::uint64_t{header->width} * header->height > max_decoded_pixels) return Error{too_large(*header).error()};

    // The full-size pixels, and the result twice over (its last stage and the scanlines it is written into);
    // a stage between them, when there is one, is a small fraction of the full size.
    const std::size_t pixel_bytes = (std::size_t{header->width} * header->height +
                                     2 * static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height)) *
                                    4;
    auto lease = budget.acquire(pixel_bytes, stop);
    if (!lease) return make_error(stopped().error());
    auto rendered = render(header->base64, target.width, target.height, stop);
    if (!rendered) return Error{rendered.error()};
    if (stop.stop_requested()) return make_error(stopped().error());
    const Pixels& pixels = rendered->pixels;

    if (jpeg && rendered->opaque) {
        auto encoded = jpeg_of(reinterpret_cast<const std::uint8_t*>(pixels.data.get()), pixels.width,
                               pixels.height, rule.quality);
        if (!encoded) return Error{encoded.error()};
        // A picture within the rule goes as a JPEG only where that saves bytes (a flat diagram may not).
        if (fits && codec::base64_size(encoded->size()) >= header->base64.size()) return Out(std::nullopt);
        return Out(std::optional<std::string>(data_url(jpeg_prefix, *encoded)));
    }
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
    if (std::uint64_t{header->width} * header->height > max_decoded_pixels) return Error{too_large(*header).error()};
    PictureSize target = fitted_size(static_cast<int>(header->width), static_cast<int>(header->height), rule.size,
                                     rule.max_side);
    auto rendered = render(header->base64, target.width, target.height, {});
    if (!rendered) return Error{rendered.error()};
    RgbPicture out{target.width, target.height, {}};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rendered->pixels.data.get());
    out.bgrx.assign(bytes, bytes + std::size_t{4} * target.width * target.height);
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < out.bgrx.size(); i += 4) std::reverse(&out.bgrx[i], &out.bgrx[i] + 4);
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbPicture& picture, int quality) {
    return jpeg_of(picture.bgrx.data(), picture.width, picture.height, quality, TJPF_BGRX);
}

ContentKey content_key(std::string_view bytes) {
    XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    return ContentKey{h.high64, h.low64};
}

std::optional<std::string> TextCache::find(const ContentKey& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void TextCache::put(const ContentKey& key, std::string value) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
        bytes_ -= it->second->second.size();
        order_.erase(it->second);
        index_.erase(it);
    }
    if (value.size() > max_bytes_) return;
    bytes_ += value.size();
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    while (bytes_ > max_bytes_) {
        Entry& last = order_.back();
        bytes_ -= last.second.size();
        index_.erase(last.first);
        order_.pop_back();
    }
}

std::size_t TextCache::size_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace kiru::gateway
