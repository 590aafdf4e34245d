#pragma once
// The displays as screen capture sees them. One backend per platform (X11 here, a scripted fake in the
// tests). UI thread only: a backend may keep a connection and buffers between calls.

#include <string>
#include <vector>

#include "codec/png.hpp"
#include "platform/result.hpp"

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
};

}  // namespace kiru::platform
