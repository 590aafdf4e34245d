#pragma once
// capture_screenshot: the first display as a PNG data URL, taken with the window out of the way.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "codec/png.hpp"
#include "platform/displays.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

inline constexpr std::string_view no_displays_text = "Нет доступных экранов";
// How long a hidden window is given to leave the screen before the capture.
inline constexpr std::chrono::milliseconds hide_delay{200};

struct CaptureSize {
    int width = 0;
    int height = 0;
};

// The monitor rectangle times its scale factor, each side computed in 32-bit float and truncated toward
// zero; a product beyond the largest int becomes that int, a NaN becomes 0.
CaptureSize capture_size(const platform::Monitor& monitor);

// The command and the buffers it keeps between calls (sized by the first capture of a screen and reused,
// so a capture does not fault in tens of megabytes afresh), up to a modest size. UI thread only.
class ScreenCapture {
  public:
    using Wait = std::function<void(std::chrono::milliseconds)>;

    // `displays` may be null: a build without a display backend, which has no screens. `sync_display` sends
    // the window requests made so far to the display server and waits until it has handled them (may be
    // empty). `wait` blocks the calling thread; by default it sleeps.
    ScreenCapture(platform::Shell& shell, platform::Displays* displays,
                  std::function<void()> sync_display = {}, Wait wait = {});

    // The whole command: hides a visible window, waits, captures, encodes, brings the window back. Returns
    // the answer's JSON text, {"dataUrl":…,"ok":true} or {"error":…,"ok":false}.
    std::string run();

    // Appends the data URL of the first display to `out`; on failure `out` is left unspecified.
    Status append_data_url(std::string& out);

    // Pixels of a screen up to 2560×1440 stay warm between captures; a 4K screen's 33 MB (and its PNG
    // buffers) go back after each.
    static constexpr std::size_t keep_warm = std::size_t{16} << 20;
    // Bytes of image and PNG buffers kept between calls.
    std::size_t warm_bytes() const;

  private:
    platform::Shell& shell_;
    platform::Displays* displays_;
    std::function<void()> sync_display_;
    Wait wait_;
    void release_large_buffers();

    codec::ScanlineImage image_;
    std::optional<codec::PngEncoder> png_;  // its output buffer is as large as the image's
    std::vector<std::uint8_t> png_bytes_;
};

void add_capture_commands(bridge::CommandTable& table, platform::Shell& shell, platform::Displays* displays,
                          std::function<void()> sync_display);

}  // namespace kiru::commands
