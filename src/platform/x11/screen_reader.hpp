#pragma once
// The X server's screen as pixels: the root window read through the MIT shared-memory extension where the
// server offers it and with plain XGetImage where it does not (a display on another machine), and the
// server's pixels converted to RGBA. x11::Displays captures through one of these; the benchmark and the
// tests use it directly, to time the read and the conversion apart and to choose the method. The reader keeps
// its own connection to the server, opened at the first call, and its shared-memory segment between reads
// until told to give it back. UI thread only.
//
// Xlib's headers stay out of this header: they define Status, None and True as macros.

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "codec/png.hpp"

struct _XDisplay;
struct _XImage;

namespace kiru::x11 {

class ScreenReader {
  public:
    enum class Method { shm, get_image };

    // `display_name`: the X display to read, empty for $DISPLAY.
    explicit ScreenReader(std::string display_name = {});
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // The connection to the server, opened at the first call; it lives as long as the reader.
    Result<_XDisplay*> connect();

    // Reads the root window's pixels as the server keeps them; the image stays valid until the next grab()
    // or trim(). use_shm(false) forces XGetImage.
    Result<const _XImage*> grab(int x, int y, int width, int height);
    void use_shm(bool on) { shm_wanted_ = on; }
    Method last_method() const { return last_method_; }

    // Gives back the last plain read's image, and the shared-memory segment when it is larger than `keep`
    // bytes.
    void trim(std::size_t keep);
    // The size of the shared-memory segment kept between reads, 0 for none.
    std::size_t segment_bytes() const;

    // Any 24- or 32-bit TrueColor layout; every pixel comes out opaque.
    static Status convert(const _XImage& image, codec::ScanlineImage& into);

  private:
    struct Connection;

    Result<const _XImage*> grab_shm(int x, int y, int width, int height);
    Result<const _XImage*> grab_plain(int x, int y, int width, int height);

    std::string display_name_;
    std::unique_ptr<Connection> x_;  // null until connected
    bool shm_wanted_ = true;
    bool shm_usable_ = false;
    Method last_method_ = Method::shm;
};

}  // namespace kiru::x11
