#include "platform/x11/screen_reader.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/x11/xlib.hpp"

namespace kiru::x11 {

namespace {

int mask_shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int mask_bits(unsigned long mask) {
    int bits = 0;
    for (; mask; mask >>= 1) bits += static_cast<int>(mask & 1);
    return bits;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    unsigned long v = (pixel & mask) >> mask_shift(mask);
    int bits = mask_bits(mask);
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    if (bits == 0) return 0;
    return static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
}

// One row of B, G, R, X pixels to R, G, B, A, four at a time where SSE2 is there (every x86-64). The fourth
// byte the server sends is padding, so alpha is always 255.
void bgrx_to_rgba(const std::uint8_t* in, std::uint8_t* out, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i green = _mm_set1_epi32(0x0000ff00), low = _mm_set1_epi32(0x000000ff),
                  opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 4 <= count; i += 4) {
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));  // words 0xXXRRGGBB
        __m128i q = _mm_or_si128(_mm_or_si128(_mm_and_si128(p, green), opaque),
                                 _mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 16), low),
                                              _mm_slli_epi32(_mm_and_si128(p, low), 16)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), q);  // words 0xFFBBGGRR
    }
#endif
    for (; i < count; ++i) {
        out[4 * i] = in[4 * i + 2];
        out[4 * i + 1] = in[4 * i + 1];
        out[4 * i + 2] = in[4 * i];
        out[4 * i + 3] = 255;
    }
}

// One row of 32-bit pixels to R, G, B, A. The fourth byte the server sends is padding (0 where X drew, 255
// where the toolkit did), never coverage, so alpha is always 255.
template <int R, int G, int B>
void swizzle(const std::uint8_t* in, std::uint8_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        out[4 * i] = in[4 * i + R];
        out[4 * i + 1] = in[4 * i + G];
        out[4 * i + 2] = in[4 * i + B];
        out[4 * i + 3] = 255;
    }
}

// An image over a shared-memory segment: its pixels are the segment's, not Xlib's to free.
void destroy_shared_image(XImage* image) {
    image->data = nullptr;
    XDestroyImage(image);
}
using SharedImagePtr = Handle<XImage, destroy_shared_image>;

struct Segment;
void detach(Segment* segment);

// A segment shared with the server and the XImage that describes it. Released in the reverse of the order
// below: the image, then the server's attachment, then this process's mapping.
struct Segment {
    Segment() = default;
    Segment(const Segment&) = delete;  // `attached` points at the segment itself
    Segment& operator=(const Segment&) = delete;

    Display* display = nullptr;
    XShmSegmentInfo info{};
    std::size_t capacity = 0;
    Handle<char, shmdt> mapping;
    Handle<Segment, detach> attached;  // this segment, while the server has it attached
    SharedImagePtr image;
};

void detach(Segment* segment) {
    XShmDetach(segment->display, &segment->info);
    XSync(segment->display, False);
}

}  // namespace

// The connection and what lives on it, released in the reverse of the order below.
struct ScreenReader::Connection {
    DisplayPtr display;
    std::unique_ptr<Segment> segment;  // after the display: detached before it closes
    ImagePtr plain;                    // the last XGetImage result
};

ScreenReader::ScreenReader(std::string display_name) : display_name_(std::move(display_name)) {}

ScreenReader::~ScreenReader() = default;

Result<_XDisplay*> ScreenReader::connect() {
    if (x_) return x_->display.get();
    DisplayPtr display(XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str()));
    if (!display) {
        const char* name = display_name_.empty() ? XDisplayName(nullptr) : display_name_.c_str();
        return make_error(std::string("cannot open display ") +
                          (name && *name ? name : "(DISPLAY is not set)"));
    }
    // Asked by name first: Xlib prints a warning when the extension library finds no MIT-SHM.
    int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    shm_usable_ = XQueryExtension(display.get(), "MIT-SHM", &opcode, &event, &error) &&
                  XShmQueryVersion(display.get(), &major, &minor, &pixmaps);
    x_ = std::make_unique<Connection>();
    x_->display = std::move(display);
    return x_->display.get();
}

Result<const _XImage*> ScreenReader::grab(int x, int y, int width, int height) {
    if (auto connected = connect(); !connected) return make_error(connected.error());
    if (width <= 0 || height <= 0) {
        return make_error("cannot read " + std::to_string(width) + "×" + std::to_string(height) +
                          " pixels of the screen");
    }
    if (shm_wanted_ && shm_usable_) {
        auto image = grab_shm(x, y, width, height);
        if (image || shm_usable_) return image;
        // The server refused to share memory (a display on another machine): read over the wire instead.
    }
    return grab_plain(x, y, width, height);
}

Result<const _XImage*> ScreenReader::grab_shm(int x, int y, int width, int height) {
    Display* d = x_->display.get();
    std::unique_ptr<Segment>& shm = x_->segment;
    int screen = DefaultScreen(d);
    ErrorTrap trap(d);

    if (!shm || !shm->image || shm->image->width != width || shm->image->height != height) {
        if (shm) shm->image.reset();
        // The segment is filled in below; the image only needs to know where it will be.
        XShmSegmentInfo placeholder{};
        SharedImagePtr image(XShmCreateImage(
            d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
            &placeholder, static_cast<unsigned>(width), static_cast<unsigned>(height)));
        if (!image) {
            return make_error("cannot describe a " + std::to_string(width) + "×" + std::to_string(height) +
                              " image of the screen");
        }
        std::size_t needed =
            static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
        if (!shm || shm->capacity < needed) {
            shm.reset();  // detaches the old segment
            auto fresh = std::make_unique<Segment>();
            fresh->display = d;
            fresh->info.shmid = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
            if (fresh->info.shmid < 0) {
                int e = errno;
                return make_error(std::string("cannot create a shared memory segment: ") + std::strerror(e));
            }
            void* address = shmat(fresh->info.shmid, nullptr, 0);
            int e = errno;
            if (address == reinterpret_cast<void*>(-1)) {
                shmctl(fresh->info.shmid, IPC_RMID, nullptr);
                return make_error(std::string("cannot map a shared memory segment: ") + std::strerror(e));
            }
            fresh->mapping.reset(static_cast<char*>(address));
            fresh->info.shmaddr = fresh->mapping.get();
            fresh->info.readOnly = False;
            fresh->capacity = needed;
            bool sent = XShmAttach(d, &fresh->info);
            auto refused = trap.check();
            // Marked for removal now: it goes away with the last of the two attachments, even after a crash.
            shmctl(fresh->info.shmid, IPC_RMID, nullptr);
            if (!sent || refused) {
                shm_usable_ = false;
                return make_error(refused ? *refused : std::string("the X server refused to share memory"));
            }
            fresh->attached.reset(fresh.get());
            shm = std::move(fresh);
        }
        image->obdata = reinterpret_cast<char*>(&shm->info);
        image->data = shm->info.shmaddr;
        shm->image = std::move(image);
    }

    bool read = XShmGetImage(d, DefaultRootWindow(d), shm->image.get(), x, y, AllPlanes);
    if (auto error = trap.check()) return make_error(*error);
    if (!read) return make_error("the X server did not hand over the screen's pixels");
    last_method_ = Method::shm;
    return static_cast<const _XImage*>(shm->image.get());
}

Result<const _XImage*> ScreenReader::grab_plain(int x, int y, int width, int height) {
    Display* d = x_->display.get();
    ErrorTrap trap(d);
    x_->plain.reset(XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap));
    auto error = trap.check();
    if (error) return make_error(*error);
    if (!x_->plain) return make_error("the X server did not hand over the screen's pixels");
    last_method_ = Method::get_image;
    return static_cast<const _XImage*>(x_->plain.get());
}

void ScreenReader::trim(std::size_t keep) {
    if (!x_) return;
    // XGetImage allocates afresh on every read anyway; only the segment is worth keeping.
    x_->plain.reset();
    if (x_->segment && x_->segment->capacity > keep) {
        ErrorTrap trap(x_->display.get());  // an error in the detach is not worth ending the process
        x_->segment.reset();
    }
}

std::size_t ScreenReader::segment_bytes() const {
    return x_ && x_->segment ? x_->segment->capacity : 0;
}

Status ScreenReader::convert(const _XImage& source, codec::ScanlineImage& into) {
    // XGetPixel wants a mutable image though it only reads.
    auto& image = const_cast<XImage&>(source);
    if (auto sized = into.reset(image.width, image.height); !sized) return sized;
    const int w = image.width;
    const bool bgrx = image.bits_per_pixel == 32 && image.red_mask == 0xff0000 &&
                      image.green_mask == 0xff00 && image.blue_mask == 0xff;
    for (int y = 0; y < image.height; ++y) {
        const auto* in = reinterpret_cast<const std::uint8_t*>(image.data) +
                         static_cast<std::size_t>(y) * static_cast<std::size_t>(image.bytes_per_line);
        std::uint8_t* out = into.row(y);
        if (bgrx && image.byte_order == LSBFirst) {
            bgrx_to_rgba(in, out, w);
        } else if (bgrx) {
            swizzle<1, 2, 3>(in, out, w);  // X, R, G, B
        } else {
            for (int i = 0; i < w; ++i, out += 4) {
                unsigned long pixel = XGetPixel(&image, i, y);
                out[0] = channel(pixel, image.red_mask);
                out[1] = channel(pixel, image.green_mask);
                out[2] = channel(pixel, image.blue_mask);
                out[3] = 255;
            }
        }
    }
    return Status::success();
}

}  // namespace kiru::x11
