#pragma once
// The displays as screen capture sees them. One backend per session (X11; the desktop portal on a Wayland
// desktop; a scripted fake in the tests). UI thread only: a backend may keep a connection and buffers between
// calls.

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/png.hpp"

namespace kiru::platform {

struct Monitor {
    std::string name;
    // The whole display in desktop coordinates.
    int x = 0, y = 0, width = 0, height = 0;
    // Device pixels per desktop unit (1 on X11, where desktop coordinates are pixels).
    float scale = 1.0f;
};

class Displays {
  public:
    virtual ~Displays() = default;

    // Every display, in the system's own order. Errors are the system's descriptions.
    virtual Result<std::vector<Monitor>> enumerate() = 0;

    // Reads the width × height pixels whose top-left corner is the monitor's own, top row first, into
    // `into` (resized to fit). Every pixel comes out fully opaque: what the system keeps in the fourth byte
    // is padding, not coverage.
    virtual Status capture(const Monitor& monitor, int width, int height, codec::ScanlineImage& into) = 0;

    // Whether capture() does all its work within the call (reading shared memory, as X11 does): such a
    // backend is called on the capture's worker, off the UI thread. One that answers later through
    // capture_async is called on the UI thread and says false.
    virtual bool captures_in_the_call() const { return true; }

    using Captured = std::function<void(Status)>;
    // capture() for backends that wait on another process (a portal asking the compositor): returns at once
    // and calls `done` later, on the UI thread, with the UI thread's loop running meanwhile; `into` must stay
    // untouched until then. Such a backend reads the whole desktop and may deliver the monitor at a pixel
    // size of its own rather than width × height: `into` has the size delivered. The default captures at
    // once and calls `done` before returning. One capture at a time; `done` is never called once the
    // backend is gone.
    virtual void capture_async(const Monitor& monitor, int width, int height, codec::ScanlineImage& into,
                               Captured done) {
        done(capture(monitor, width, height, into));
    }
};

}  // namespace kiru::platform
