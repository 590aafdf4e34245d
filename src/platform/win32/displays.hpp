#pragma once
// Displays over GDI: the monitors as EnumDisplayMonitors lists them, the primary one first (it is the one
// capture_screenshot takes), and pixels copied from the screen's device context with BitBlt into a 32-bit
// top-down DIB section kept between captures of one size.
//
// Coordinates are the desktop's as this process sees them. The program declares itself per-monitor DPI
// aware (its manifest), so they are device pixels and each monitor's scale is 1; a process without that
// sees a scaled desktop, and the scale (the device's DESKTOPHORZRES over its HORZRES) says by how much.
// enumerate() on the UI thread, grab() on the capture's worker, one call at a time.

#include <windows.h>

#include <vector>

#include "platform/displays.hpp"

namespace kiru::win32 {

class Displays final : public platform::MonitorList, public platform::Grabber {
  public:
    Displays() = default;
    ~Displays() override;
    Displays(const Displays&) = delete;
    Displays& operator=(const Displays&) = delete;

    Result<std::vector<platform::Monitor>> enumerate() override;
    Status grab(const platform::Monitor& monitor, int width, int height, codec::ScanlineImage& into) override;

    // A DIB for a screen up to 2560×1440 stays between captures; a larger one is given back after each.
    static constexpr std::size_t keep_warm = std::size_t{16} << 20;

  private:
    void release();

    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0, height_ = 0;
};

}  // namespace kiru::win32
