#pragma once
// Xlib for the X11 backend's own sources, never for a header others include: its headers with the macro that
// clashes with kiru::Status undone, owning handles for what the backend gets from Xlib, and the trap for the
// server's errors.

#include <optional>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
// Xlib's macro would rename kiru::Status.
#undef Status

#include "base/handle.hpp"

namespace kiru::x11 {

// XDestroyImage is a macro: the image's own destroy function.
inline void destroy_image(XImage* image) {
    XDestroyImage(image);
}

using DisplayPtr = Handle<Display, XCloseDisplay>;
using ImagePtr = Handle<XImage, destroy_image>;
using MonitorsPtr = Handle<XRRMonitorInfo, XRRFreeMonitors>;
using XCharPtr = Handle<char, XFree>;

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

}  // namespace kiru::x11
