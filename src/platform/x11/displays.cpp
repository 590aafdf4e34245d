#include "platform/x11/displays.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
// Xlib's macro would rename kiru::Status.
#undef Status

namespace kiru::x11 {

namespace {

// Catches the X errors of one connection while it lives, instead of Xlib's default handler (which ends the
// process). Xlib's handler is process-wide: errors of other connections go on to the previous handler.
// Nothing else talks X on this thread while a trap is set, so one trap at a time suffices.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        active_ = this;
        previous_ = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
        active_ = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far; the first error among them.
    std::optional<std::string> check() {
        XSync(display_, False);
        return std::exchange(error_, std::nullopt);
    }

  private:
    static int handle(Display* display, XErrorEvent* event) {
        ErrorTrap* trap = active_;
        if (!trap || display != trap->display_)
            return trap && trap->previous_ ? trap->previous_(display, event) : 0;
        if (!trap->error_) trap->error_ = describe(display, *event);
        return 0;
    }

    static std::string describe(Display* display, const XErrorEvent& event) {
        char text[256] = "";
        XGetErrorText(display, event.error_code, text, sizeof text);
        std::string request = std::to_string(event.request_code);
        char name[128] = "";
        XGetErrorDatabaseText(display, "XRequest", request.c_str(), "", name, sizeof name);
        std::string where =
            name[0] ? std::string(name) : "request " + request + "." + std::to_string(event.minor_code);
        return std::string("X server error: ") + text + " in " + where;
    }

    static inline ErrorTrap* active_ = nullptr;
    Display* display_;
    XErrorHandler previous_ = nullptr;
    std::optional<std::string> error_;
};

struct MonitorsFree {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

std::string atom_name(Display* display, Atom atom) {
    if (atom == None) return {};
    std::unique_ptr<char, int (*)(void*)> name(XGetAtomName(display, atom), &XFree);
    return name ? std::string(name.get()) : std::string();
}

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

}  // namespace

// A segment shared with the server and the XImage that describes it.
struct Displays::ShmImage {
    Display* display = nullptr;
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    std::size_t capacity = 0;
    bool attached = false;

    ~ShmImage() {
        release_image();
        if (attached) {
            XShmDetach(display, &info);
            XSync(display, False);
        }
        if (info.shmaddr) shmdt(info.shmaddr);
    }
    void release_image() {
        if (!image) return;
        image->data = nullptr;  // the segment's memory, not Xlib's to free
        XDestroyImage(image);
        image = nullptr;
    }
};

void Displays::ImageFree::operator()(_XImage* image) const {
    if (image) XDestroyImage(image);
}

void Displays::DisplayClose::operator()(_XDisplay* display) const {
    if (display) XCloseDisplay(display);
}

Displays::Displays(std::string display_name) : display_name_(std::move(display_name)) {}

Displays::~Displays() = default;

Status Displays::connect() {
    if (display_) return Status::success();
    display_.reset(XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str()));
    if (!display_) {
        const char* name = display_name_.empty() ? XDisplayName(nullptr) : display_name_.c_str();
        return make_error(std::string("cannot open display ") +
                          (name && *name ? name : "(DISPLAY is not set)"));
    }
    // Asked by name first: Xlib prints a warning when the extension library finds no MIT-SHM.
    int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    shm_usable_ = XQueryExtension(display_.get(), "MIT-SHM", &opcode, &event, &error) &&
                  XShmQueryVersion(display_.get(), &major, &minor, &pixmaps);
    return Status::success();
}

Result<std::vector<platform::Monitor>> Displays::enumerate() {
    if (auto connected = connect(); !connected) return make_error(connected.error());
    Display* d = display_.get();
    Window root = DefaultRootWindow(d);

    int event_base = 0, error_base = 0, major = 0, minor = 0;
    bool has_monitors = XRRQueryExtension(d, &event_base, &error_base) &&
                        XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    if (!has_monitors) {
        // A server without RandR 1.5 shows one screen and nothing else to choose from.
        Screen* screen = DefaultScreenOfDisplay(d);
        return std::vector<platform::Monitor>{
            {"screen", 0, 0, WidthOfScreen(screen), HeightOfScreen(screen), 1.0f}};
    }

    ErrorTrap trap(d);
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsFree> list(XRRGetMonitors(d, root, True, &count));
    if (auto error = trap.check()) return make_error(*error);
    if (!list && count < 0) return make_error("the X server did not list its monitors");

    std::vector<platform::Monitor> monitors;
    for (int i = 0; list && i < count; ++i) {
        const XRRMonitorInfo& m = list.get()[i];
        monitors.push_back({atom_name(d, m.name), m.x, m.y, m.width, m.height, 1.0f});
    }
    return monitors;
}

Result<const _XImage*> Displays::grab(int x, int y, int width, int height) {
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

Result<const _XImage*> Displays::grab_shm(int x, int y, int width, int height) {
    Display* d = display_.get();
    int screen = DefaultScreen(d);
    ErrorTrap trap(d);

    if (!shm_ || !shm_->image || shm_->image->width != width || shm_->image->height != height) {
        if (shm_) shm_->release_image();
        // The segment is filled in below; the image only needs to know where it will be.
        XShmSegmentInfo placeholder{};
        XImage* image = XShmCreateImage(
            d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
            &placeholder, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image) {
            return make_error("cannot describe a " + std::to_string(width) + "×" + std::to_string(height) +
                              " image of the screen");
        }
        std::size_t needed =
            static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
        if (!shm_ || shm_->capacity < needed) {
            shm_.reset();  // detaches the old segment
            auto fresh = std::make_unique<ShmImage>();
            fresh->display = d;
            fresh->info.shmid = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
            if (fresh->info.shmid < 0) {
                int e = errno;
                image->data = nullptr;
                XDestroyImage(image);
                return make_error(std::string("cannot create a shared memory segment: ") + std::strerror(e));
            }
            void* address = shmat(fresh->info.shmid, nullptr, 0);
            int e = errno;
            if (address == reinterpret_cast<void*>(-1)) {
                shmctl(fresh->info.shmid, IPC_RMID, nullptr);
                image->data = nullptr;
                XDestroyImage(image);
                return make_error(std::string("cannot map a shared memory segment: ") + std::strerror(e));
            }
            fresh->info.shmaddr = static_cast<char*>(address);
            fresh->info.readOnly = False;
            fresh->capacity = needed;
            bool sent = XShmAttach(d, &fresh->info);
            auto refused = trap.check();
            // Marked for removal now: it goes away with the last of the two attachments, even after a crash.
            shmctl(fresh->info.shmid, IPC_RMID, nullptr);
            if (!sent || refused) {
                image->data = nullptr;
                XDestroyImage(image);
                shm_usable_ = false;
                return make_error(refused ? *refused : std::string("the X server refused to share memory"));
            }
            fresh->attached = true;
            shm_ = std::move(fresh);
        }
        image->obdata = reinterpret_cast<char*>(&shm_->info);
        image->data = shm_->info.shmaddr;
        shm_->image = image;
    }

    bool read = XShmGetImage(d, DefaultRootWindow(d), shm_->image, x, y, AllPlanes);
    if (auto error = trap.check()) return make_error(*error);
    if (!read) return make_error("the X server did not hand over the screen's pixels");
    last_method_ = Method::shm;
    return static_cast<const _XImage*>(shm_->image);
}

Result<const _XImage*> Displays::grab_plain(int x, int y, int width, int height) {
    Display* d = display_.get();
    ErrorTrap trap(d);
    plain_.reset(XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), AllPlanes, ZPixmap));
    auto error = trap.check();
    if (error) return make_error(*error);
    if (!plain_) return make_error("the X server did not hand over the screen's pixels");
    last_method_ = Method::get_image;
    return static_cast<const _XImage*>(plain_.get());
}

Status Displays::convert(const _XImage& source, codec::ScanlineImage& into) {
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

Status Displays::capture(const platform::Monitor& monitor, int width, int height,
                         codec::ScanlineImage& into) {
    auto image = grab(monitor.x, monitor.y, width, height);
    if (!image) return make_error(image.error());
    Status converted = convert(**image, into);
    // XGetImage allocates afresh on every read anyway; only the segment is worth keeping.
    plain_.reset();
    if (shm_ && shm_->capacity > keep_warm_) {
        ErrorTrap trap(display_.get());  // an error in the detach is not worth ending the process
        shm_.reset();
    }
    return converted;
}

std::size_t Displays::segment_bytes() const {
    return shm_ ? shm_->capacity : 0;
}

}  // namespace kiru::x11
