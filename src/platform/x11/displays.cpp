/*
 * Lists the server's monitors and copies an area of the screen into the caller's image, both over
 * the one connection that the reader opens on first use. A grab fetches the image, converts it to
 * RGBA, then trims what is too large to keep.
 */
#include "platform/x11/displays.hpp"

#include "platform/x11/screen_reader.hpp"
#include "platform/x11/xlib.hpp"

namespace kiru::x11 {

namespace {

// None names no atom; asking the server for it would raise an X error.
std::string atom_name(Display* display, Atom atom) {
    if (atom == None) return {};
    XCharPtr name(XGetAtomName(display, atom));
    return name ? std::string(name.get()) : std::string();
}

}  // namespace

Displays::Displays(std::string display_name)
    : reader_(std::make_unique<ScreenReader>(std::move(display_name))) {}

// Defined here because deleting the reader needs its complete type, which the header only
// declares.
Displays::~Displays() = default;

Result<std::vector<platform::Monitor>> Displays::enumerate() {
    auto connected = reader_->connect();
    if (!connected) return make_error(connected.error());
    Display* d = *connected;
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
    MonitorsPtr list(XRRGetMonitors(d, root, True, &count));
    if (auto error = trap.check()) return make_error(*error);
    // A null list with a count of 0 is no error: the loop is skipped and the result is empty.
    if (!list && count < 0) return make_error("the X server did not list its monitors");

    std::vector<platform::Monitor> monitors;
    for (int i = 0; list && i < count; ++i) {
        const XRRMonitorInfo& m = list.get()[i];
        monitors.push_back({atom_name(d, m.name), m.x, m.y, m.width, m.height, 1.0f});
    }
    return monitors;
}

Status Displays::grab(const platform::Monitor& monitor, int width, int height, codec::ScanlineImage& into) {
    auto image = reader_->grab(monitor.x, monitor.y, width, height);
    if (!image) return make_error(image.error());
    // The image lives in memory that trim() may release, so conversion comes first. Its status is
    // held so that trimming also happens after a failed conversion.
    Status converted = ScreenReader::convert(**image, into);
    reader_->trim(keep_warm_);
    return converted;
}

std::size_t Displays::segment_bytes() const {
    return reader_->segment_bytes();
}

}  // namespace kiru::x11
