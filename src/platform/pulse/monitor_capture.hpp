#pragma once
// AudioCapture over libpulse: the default sink's monitor source, asked for by its own name, so that the
// server neither falls back to the default source (a microphone) nor moves the stream there later
// (PA_STREAM_DONT_MOVE). The same client serves PulseAudio and PipeWire's PulseAudio server. The server's
// changes are watched: when the default sink changes (headphones plugged in), the stream moves to its
// monitor. The server resamples to 16 kHz mono. Its own thread (pa_threaded_mainloop) calls the events.

#include <chrono>
#include <memory>

#include "platform/audio_capture.hpp"

namespace kiru::pulse {

class MonitorCapture final : public platform::AudioCapture {
  public:
    struct Options {
        // Reaching the server and the first recording stream must take no longer.
        std::chrono::milliseconds start_bound{5000};
        // Samples are handed in pieces of about this long: fewer wake-ups while nothing is said.
        std::chrono::milliseconds piece{100};
    };
    MonitorCapture() : MonitorCapture(Options{}) {}
    explicit MonitorCapture(Options options);
    ~MonitorCapture() override;

    void start(Events events) override;
    void stop() override;

  private:
    struct Impl;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiru::pulse
