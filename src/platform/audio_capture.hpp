#pragma once
// What the computer plays, as the listening sees it: 16 kHz mono samples of the default output, from the
// moment it is started until it is stopped. Never the microphone: a backend that cannot reach the output's
// own signal fails rather than hand in another source.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kiru::platform {

class AudioCapture {
  public:
    struct Events {
        // The capture's own thread: samples as they come (16 kHz, mono, signed 16-bit).
        std::function<void(std::span<const std::int16_t>)> samples;
        // The capture's own thread: recording from this output now (again after the default output changed).
        std::function<void(std::string output)> recording;
        // The capture's own thread, or inside start() when it could not begin: it has ended for this reason
        // (no audio server, no output, ...); nothing more comes. Stop it still, from the UI thread.
        std::function<void(std::string reason)> failed;
    };
    virtual ~AudioCapture() = default;
    // UI thread. Starts capturing; every outcome, a failure to start included, comes through `events`.
    virtual void start(Events events) = 0;
    // UI thread. Ends the capture; once it returns, no event of it is called any more. Any time, twice too.
    virtual void stop() = 0;
};

}  // namespace kiru::platform
