#pragma once
// capture_screenshot: the first display as a PNG data URL, taken with the window out of the way. The first
// display is the first monitor the backend lists: on X11 the first of XRRGetMonitors (the server's order,
// monitors defined by clients before those of outputs); on Wayland, through the portal, the first of
// Xwayland's RandR list (the compositor's outputs in the order it announced them).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/serial_worker.hpp"
#include "bridge/command_table.hpp"
#include "codec/png.hpp"
#include "codec/thumbnail.hpp"
#include "commands/window.hpp"
#include "platform/displays.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

inline constexpr std::string_view no_displays_text = "Нет доступных экранов";
inline constexpr std::string_view busy_text = "Снимок экрана уже делается";
// How long a hidden window is given to leave the screen before the capture.
inline constexpr std::chrono::milliseconds hide_delay{200};

struct CaptureSize {
    int width = 0;
    int height = 0;
};

// The monitor rectangle times its scale factor, each side computed in 32-bit float and truncated toward
// zero; a product beyond the largest int becomes that int, a NaN becomes 0.
CaptureSize capture_size(const platform::Monitor& monitor);

// Whatever would show the window while a capture is under way (toggle_window, the tray's "Показать") waits
// until that capture has answered, so that the window never shows up in the picture: `task` runs at once when
// no capture of this shell's screen is under way, else after it (and after anything queued before it), as
// though it had come then. Captures that come meanwhile queue the same way, so they never overlap. UI thread
// only.
void after_capture(platform::Shell& shell, std::function<void()> task);

// The command and the buffers it keeps between calls (sized by the first capture of a screen and reused,
// so a capture does not fault in tens of megabytes afresh), up to a modest size. Called on the UI thread;
// the reading of a screen that blocks (X11), the conversion and the encoding run on a worker of its own, so
// the UI thread is never held for more than a hide and a list of the displays.
class ScreenCapture {
  public:
    // Runs `task` on the UI thread once `delay` has passed (the shell's timer by default).
    using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    // Runs `work` off the UI thread, then `then` on it (the capture's worker and the shell's post by
    // default). The tests run both at once.
    using OffThread = std::function<void(std::function<void()> work, std::function<void()> then)>;
    using Answered = std::function<void(std::string)>;

    // `displays` may have no monitor list: a build without a display backend, which has no screens.
    // `sync_display` sends the window requests made so far to the display server and waits until it has
    // handled them (may be empty).
    ScreenCapture(platform::Shell& shell, platform::Displays displays,
                  std::function<void()> sync_display = {}, Later later = {}, OffThread off_thread = {});
    // A capture still waiting for its backend is abandoned: its answer is dropped unsent, and what waited for
    // it runs. The backend must be done with the image by then (gone, or answered). Work already on the
    // worker is finished first.
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // The whole command: hides a visible window, waits (a timer: the loop goes on), captures, encodes,
    // brings the window back, and hands the answer's JSON text, {"dataUrl":…,"ok":true,"thumbnail":…} or
    // {"error":…,"ok":false} (the thumbnail left out should it fail), to `answered`, on the UI thread, always
    // later than this call returns unless both seams run at once. A call made while a capture is under way
    // starts once that one has answered (after_capture), unless that one waits on the desktop (an asker,
    // which answers later, perhaps after asking its user): then it is refused at once with busy_text. A
    // window it hid comes back focused, or with Focus::leave above the others without the focus (a capture
    // started by a global shortcut while the user types elsewhere).
    void run(Answered answered, Focus focus = Focus::take);
    // The same, returning the answer: where both seams run at once (the tests).
    std::string run();

    // Pixels of a screen up to 2560×1440 stay warm between captures; a 4K screen's 33 MB (and its PNG
    // buffers) go back after each.
    static constexpr std::size_t keep_warm = std::size_t{16} << 20;
    // The thumbnail's size: a message shows pictures up to 200 × 160 CSS pixels. Not twice that for HiDPI
    // screens: the page's cost of a data URL grows with its length (a chat of twenty 4K screenshots held
    // the page 104–163 ms with 400 × 225 thumbnails, 17–34 ms with ones a tenth the bytes), and the viewer
    // is a click away.
    static constexpr codec::ThumbnailBox thumbnail_box{240, 180};

    // Bytes of image and PNG buffers kept between calls.
    std::size_t warm_bytes() const;

  private:
    void start(Answered answered, Focus focus);
    void take();
    void encode(Status taken);
    void captured(Status status);
    Status append_encoded(std::string& out);
    void make_thumbnail();
    void release_large_buffers();

    platform::Shell& shell_;
    platform::Displays displays_;
    std::function<void()> sync_display_;
    Later later_;
    OffThread off_thread_;
    // Tasks queued behind a capture and the backend's callback hold this weakly: an object gone by then is
    // not touched.
    std::shared_ptr<ScreenCapture*> self_;

    // The capture under way.
    bool in_flight_ = false;
    Answered answered_;
    platform::Window* hidden_ = nullptr;  // the window it hid, to bring back
    Focus focus_ = Focus::take;           // … and how
    std::string answer_;                  // the worker's while it encodes

    // The worker's while it reads or encodes; the UI thread's otherwise.
    codec::ScanlineImage image_;
    std::optional<codec::PngEncoder> png_;  // its output buffer is as large as the image's
    std::vector<std::uint8_t> png_bytes_;
    codec::ScanlineImage thumbnail_image_;
    std::optional<codec::PngEncoder> thumbnail_png_;
    std::vector<std::uint8_t> thumbnail_bytes_;
    std::string thumbnail_url_;  // the worker's while it encodes, like answer_

    // Last: it finishes its work, which uses the members above, before they go.
    SerialWorker worker_;
};

// The command `name`, run by `run`, made to wait for a capture under way (after_capture); its Reply is kept
// until the command runs.
bridge::Command::Run waiting_for_capture(platform::Shell& shell, std::string name, bridge::Command::Run run);

}  // namespace kiru::commands
