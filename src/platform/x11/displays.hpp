#pragma once
// Displays over Xlib: monitors as XRandR lists them (XRRGetMonitors, in the server's order), pixels read
// through the MIT shared-memory extension where the server offers it and with plain XGetImage where it
// does not (a display on another machine). The backend keeps its own connection to the server, opened at
// the first call, and its shared-memory segment between calls, up to a modest size. UI thread only.
//
// Xlib's headers stay out of this header: they define Status, None and True as macros.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/displays.hpp"

struct _XDisplay;
struct _XImage;

namespace kiru::x11 {

class Displays final : public platform::Displays {
  public:
    enum class Method { shm, get_image };

    // `display_name`: the X display to read, empty for $DISPLAY.
    explicit Displays(std::string display_name = {});
    ~Displays() override;
    Displays(const Displays&) = delete;
    Displays& operator=(const Displays&) = delete;

    Result<std::vector<platform::Monitor>> enumerate() override;
    // Gives back, once the pixels are converted, a shared-memory segment larger than keep_warm() and the
    // plain read's image.
    Status capture(const platform::Monitor& monitor, int width, int height,
                   codec::ScanlineImage& into) override;

    // A segment for a screen up to 2560×1440 stays attached between captures, saving its set-up and page
    // faults on every one; a 4K screen's 33 MB are not kept for the rest of the run.
    static constexpr std::size_t default_keep_warm = std::size_t{16} << 20;
    void set_keep_warm(std::size_t bytes) { keep_warm_ = bytes; }
    std::size_t keep_warm() const { return keep_warm_; }
    // The size of the shared-memory segment kept between calls, 0 for none.
    std::size_t segment_bytes() const;

    // The two halves of capture(), apart for the benchmark. grab() reads the root window's pixels as the
    // server keeps them; the image stays valid until the next grab(). use_shm(false) forces XGetImage.
    void use_shm(bool on) { shm_wanted_ = on; }
    Result<const _XImage*> grab(int x, int y, int width, int height);
    Method last_method() const { return last_method_; }
    // Any 24- or 32-bit TrueColor layout; every pixel comes out opaque.
    static Status convert(const _XImage& image, codec::ScanlineImage& into);

  private:
    struct ShmImage;
    struct ImageFree {
        void operator()(_XImage* image) const;
    };
    struct DisplayClose {
        void operator()(_XDisplay* display) const;
    };

    Status connect();
    Result<const _XImage*> grab_shm(int x, int y, int width, int height);
    Result<const _XImage*> grab_plain(int x, int y, int width, int height);

    std::string display_name_;
    std::unique_ptr<_XDisplay, DisplayClose> display_;
    bool shm_wanted_ = true;
    bool shm_usable_ = false;
    std::size_t keep_warm_ = default_keep_warm;
    std::unique_ptr<ShmImage> shm_;              // declared after display_: detached before it closes
    std::unique_ptr<_XImage, ImageFree> plain_;  // the last XGetImage result
    Method last_method_ = Method::shm;
};

}  // namespace kiru::x11
