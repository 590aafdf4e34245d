#pragma once
// Displays over Xlib: monitors as XRandR lists them (XRRGetMonitors, in the server's order), pixels read by
// an x11::ScreenReader (screen_reader.hpp): through the MIT shared-memory extension where the server offers
// it and with plain XGetImage where it does not. The backend keeps its own connection to the server, opened
// at the first call, and its shared-memory segment between calls, up to a modest size. UI thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/displays.hpp"

namespace kiru::x11 {

class ScreenReader;

class Displays final : public platform::MonitorList, public platform::Grabber {
  public:
    // `display_name`: the X display to read, empty for $DISPLAY.
    explicit Displays(std::string display_name = {});
    ~Displays() override;
    Displays(const Displays&) = delete;
    Displays& operator=(const Displays&) = delete;

    Result<std::vector<platform::Monitor>> enumerate() override;
    // Gives back, once the pixels are converted, a shared-memory segment larger than keep_warm() and the
    // plain read's image.
    Status grab(const platform::Monitor& monitor, int width, int height, codec::ScanlineImage& into) override;

    // A segment for a screen up to 2560×1440 stays attached between captures, saving its set-up and page
    // faults on every one; a 4K screen's 33 MB are not kept for the rest of the run.
    static constexpr std::size_t default_keep_warm = std::size_t{16} << 20;
    void set_keep_warm(std::size_t bytes) { keep_warm_ = bytes; }
    std::size_t keep_warm() const { return keep_warm_; }
    // The size of the shared-memory segment kept between calls, 0 for none.
    std::size_t segment_bytes() const;

  private:
    std::unique_ptr<ScreenReader> reader_;  // the connection, for the monitors' list too
    std::size_t keep_warm_ = default_keep_warm;
};

}  // namespace kiru::x11
