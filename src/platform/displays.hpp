#pragma once
// The displays as screen capture sees them: a list of the monitors, and one of two ways to the first one's
// pixels. A grabber reads any rectangle itself, within the call (X11 reading shared memory); an asker asks
// another process for the picture and is answered later (the desktop portal asking the compositor), at a
// size of that process's choosing. One pair per session (X11: its list and its grabber; a Wayland desktop:
// Xwayland's list and the portal's asker; scripted fakes in the tests). Each backend may keep a connection
// and buffers between calls.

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

class MonitorList {
  public:
    virtual ~MonitorList() = default;
    // Every display, in the system's own order. Errors are the system's descriptions. UI thread.
    virtual Result<std::vector<Monitor>> enumerate() = 0;
};

class Grabber {
  public:
    virtual ~Grabber() = default;
    // Reads the width × height pixels whose top-left corner is the monitor's own, top row first, into
    // `into` (resized to fit). Every pixel comes out fully opaque: what the system keeps in the fourth byte
    // is padding, not coverage. Does all its work within the call: called on the capture's worker, off the
    // UI thread, one call at a time.
    virtual Status grab(const Monitor& monitor, int width, int height, codec::ScanlineImage& into) = 0;
};

class Asker {
  public:
    virtual ~Asker() = default;
    using Taken = std::function<void(Status)>;
    // Asks for the picture of the first monitor of `layout` (the whole list, as enumerate() gave it, never
    // empty): returns at once and calls `done` later, on the UI thread, with the UI thread's loop running
    // meanwhile; `into` must stay untouched until then and has the size delivered. One capture at a time;
    // `done` is never called once the backend is gone. UI thread only.
    virtual void ask(const std::vector<Monitor>& layout, codec::ScanlineImage& into, Taken done) = 0;
};

// What a capture is handed. `monitors` null: a build without a display backend, which has no screens;
// otherwise exactly one of `grabber` and `asker`.
struct Displays {
    MonitorList* monitors = nullptr;
    Grabber* grabber = nullptr;
    Asker* asker = nullptr;
};

}  // namespace kiru::platform
