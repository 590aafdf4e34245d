#include "gateway/pictures/image_scale.hpp"

#include <spng.h>
#include <turbojpeg.h>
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
#include "gateway/pictures/pixel_memory.hpp"

namespace kiru::gateway {

namespace {

constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

// Decoded pixels in flight across the process: a few 8K screens at once, not the machine's memory.
constexpr std::size_t process_budget = std::size_t{512} << 20;

// Signature and IHDR chunk: everything a PNG says about its size, 33 bytes, 44 base64 characters.
constexpr std::size_t header_bytes = 33;
constexpr std::size_t header_chars = header_bytes / 3 * 4;

// How often a decode looks whether anyone still waits for it: a 4K screen is about 30 such blocks.
constexpr int rows_between_stop_checks = 64;

// The C library's own functions may not be named as template arguments: a small wrapper.
void destroy_turbojpeg(void* handle) {
    tjDestroy(handle);
}
void free_turbojpeg(unsigned char* buffer) {
    tjFree(buffer);
}

using SpngPtr = Handle<spng_ctx, spng_ctx_free>;
using TurboJpegPtr = Handle<void, destroy_turbojpeg>;
using JpegBufferPtr = Handle<unsigned char, free_turbojpeg>;

// Premultiplied pixels as a8r8g8b8 words (alpha in the top byte): opaque ones are the B, G, R, X bytes
// TurboJPEG reads as they lie.
struct Pixels {
    int width = 0, height = 0;
    Handle<std::uint32_t, free_pixels> data;
};

Result<Pixels> allocate(int width, int height) {
    Pixels p{width, height, nullptr};
    auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    p.data.reset(allocate_pixels(count));
    if (!p.data) {
        return make_error("not enough memory for an image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels");
    }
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

Status stopped() {
    return make_error("stopped: nobody waits for the image any more");
}

// Beyond this many source columns (three 4K screens side by side are 11520) a row is reduced along its
// columns before it is summed, so that a picture of absurd width needs sums of the narrow result only.
constexpr int max_summed_width = 16384;

// An exact area average, made while the picture is decoded a row at a time: each destination pixel is the
// mean of the source rectangle it covers, partly covered pixels weighed by the part. The full-size picture
// is never held (a 4K screen is 33 MB that would be written once and read once), and the filter's edges are
// whole numbers: in units of 1/dst of a source pixel, source pixel i spans [i·dst, (i+1)·dst) and destination
// pixel x spans [x·src, (x+1)·src), so no ratio, however odd or large, drifts. Rows are summed first, in
// floats over a whole source row (one multiply-add a byte, which the compiler vectorises), and only each
// finished destination row is then reduced along its columns.
class AreaReducer {
  public:
    AreaReducer(int src_width, int src_height, Pixels& out)
        : src_height_(src_height),
          out_(out),
          columns_first_(src_width > max_summed_width),
          sums_(std::size_t{4} * (columns_first_ ? out.width : src_width)) {
        if (columns_first_) narrow_.resize(sums_.size());
        const std::int64_t sw = src_width, dw = out.width;
        for (std::int64_t x = 0; x < dw; ++x) {
            const std::int64_t from = x * sw, to = from + sw;
            std::int64_t i = from / dw;
            first_.push_back(static_cast<int>(i));
            for (; i * dw < to && i < sw; ++i) {
                const std::int64_t covered = std::min((i + 1) * dw, to) - std::max(i * dw, from);
                weights_.push_back(
                    static_cast<float>(static_cast<double>(covered) / static_cast<double>(sw)));
            }
            ends_.push_back(weights_.size());
        }
    }

    // The next source row, premultiplied R, G, B, A bytes.
    void add(const std::uint8_t* row) {
        if (columns_first_) reduce_columns(row, narrow_.data());
        const std::int64_t dh = out_.height;
        std::int64_t from = row_ * dh;
        const std::int64_t to = from + dh;
        while (from < to && y_ < out_.height) {
            const std::int64_t row_end = (y_ + 1) * static_cast<std::int64_t>(src_height_);
            const std::int64_t until = std::min(to, row_end);
            const auto weight = static_cast<float>(static_cast<double>(until - from) / src_height_);
            if (columns_first_) {
                accumulate(narrow_.data(), weight);
            } else {
                accumulate(row, weight);
            }
            from = until;
            if (until == row_end) emit();
        }
        ++row_;
    }

    bool complete() const { return y_ == out_.height; }

  private:
    // R, G, B, A of one pixel, added and weighed together (GCC's and Clang's vector types).
    using Channels = float __attribute__((vector_size(16)));
    using Levels = std::int32_t __attribute__((vector_size(16)));

    template <class Value>
    void accumulate(const Value* row, float weight) {
        float* sums = sums_.data();
        const std::size_t n = sums_.size();
        if (fresh_) {
            for (std::size_t i = 0; i < n; ++i) sums[i] = weight * static_cast<float>(row[i]);
            fresh_ = false;
        } else {
            for (std::size_t i = 0; i < n; ++i) sums[i] += weight * static_cast<float>(row[i]);
        }
    }

    // A row of source width to one of destination width, four values a pixel.
    template <class Value>
    void reduce_columns(const Value* row, float* out) const {
        std::size_t tap = 0;
        for (int x = 0; x < out_.width; ++x) {
            Channels sum{};
            const Value* p = row + std::size_t{4} * first_[x];
            for (; tap < ends_[x]; ++tap, p += 4) {
                const Channels c{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                                 static_cast<float>(p[3])};
                sum += weights_[tap] * c;
            }
            std::memcpy(out + std::size_t{4} * x, &sum, sizeof sum);
        }
    }

    void emit() {
        if (!columns_first_) {
            if (narrow_.empty()) narrow_.resize(std::size_t{4} * out_.width);
            reduce_columns(sums_.data(), narrow_.data());
        }
        const float* sums = columns_first_ ? sums_.data() : narrow_.data();
        std::uint32_t* out = out_.data.get() + static_cast<std::size_t>(y_) * out_.width;
        for (int x = 0; x < out_.width; ++x) {
            Channels sum;
            std::memcpy(&sum, sums + std::size_t{4} * x, sizeof sum);
            // Every weight is positive and they add up to one: only rounding can pass 255.
            sum = sum < 255.0f ? sum : 255.0f;
            const auto level = __builtin_convertvector(sum + 0.5f, Levels);
            out[x] = static_cast<std::uint32_t>(level[3]) << 24 | static_cast<std::uint32_t>(level[0]) << 16 |
                     static_cast<std::uint32_t>(level[1]) << 8 | static_cast<std::uint32_t>(level[2]);
        }
        ++y_;
        fresh_ = true;
    }

    int src_height_;
    Pixels& out_;
    const bool columns_first_;
    std::vector<float> sums_;        // the destination row being summed, R, G, B, A per column
    std::vector<float> narrow_;      // a row reduced along its columns
    std::vector<int> first_;         // per destination column: its first source column
    std::vector<std::size_t> ends_;  // … and where its weights end in weights_
    std::vector<float> weights_;
    std::int64_t row_ = 0;  // the next source row
    int y_ = 0;             // the destination row being summed
    bool fresh_ = true;     // sums_ holds nothing of it yet
};

// Straight RGBA bytes to premultiplied ones, in place; whether the row was opaque throughout. Screenshots
// are: then the row is only read.
bool premultiply(std::uint8_t* row, std::size_t pixels) {
    std::uint8_t all_alpha = 255;
    for (std::size_t i = 0; i < pixels; ++i) all_alpha &= row[4 * i + 3];
    if (all_alpha == 255) return true;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = row + 4 * i;
        const std::uint32_t a = p[3];
        if (a == 255) continue;
        // c·a/255, rounded, without a division.
        auto mul = [a](std::uint32_t c) {
            std::uint32_t t = c * a + 128;
            return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
        };
        p[0] = mul(p[0]);
        p[1] = mul(p[1]);
        p[2] = mul(p[2]);
    }
    return false;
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

    auto out = allocate(width, height);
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
            if (y % rows_between_stop_checks == 0 && stop.stop_requested()) return Error{stopped().error()};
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
            if (y % rows_between_stop_checks == 0 && stop.stop_requested()) return Error{stopped().error()};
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

Result<Decoded> render(std::string_view base64, int width, int height, const std::stop_token& stop) {
    if (stop.stop_requested()) return Error{stopped().error()};
    auto png = codec::decode_base64(base64);
    if (!png) return make_error("the image is not valid base64");
    return decode_reduced(*png, width, height, stop);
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
    int rc =
        tjCompress2(tj.get(), pixels, width, width * 4, height, format, &out, &size, TJSAMP_444, quality, 0);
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
    bool interlaced = false;
};

Result<Header> read_url_header(std::string_view data_url) {
    Header h{data_url.substr(png_prefix.size())};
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
    if (std::uint64_t{header->width} * header->height > max_decoded_pixels)
        return Error{too_large(*header).error()};

    // A source row with its sums (4 bytes and 4 floats a pixel), and the result twice over (its pixels and
    // the scanlines or JPEG they are written into); an interlaced picture is held whole as well.
    const std::size_t result_pixels =
        static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height);
    const std::size_t pixel_bytes =
        std::size_t{header->width} * 20 + result_pixels * 8 +
        (header->interlaced ? std::size_t{header->width} * header->height * 4 : 0);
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
    if (std::uint64_t{header->width} * header->height > max_decoded_pixels)
        return Error{too_large(*header).error()};
    PictureSize target = fitted_size(static_cast<int>(header->width), static_cast<int>(header->height),
                                     rule.size, rule.max_side);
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
