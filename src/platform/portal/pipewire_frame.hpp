#pragma once
// One frame of a screen cast's PipeWire node, read on a PipeWire loop thread of its own so that neither the
// conversion nor PipeWire's own work holds the UI thread. The stream is stopped once a frame has come: a cast
// left running would keep the compositor copying the screen for nobody.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "codec/png.hpp"

namespace kiru::portal {

class PipeWireFrame {
  public:
    using Done = std::function<void(Status)>;

    PipeWireFrame();
    // Stops the stream and its thread; `done` is not called after.
    ~PipeWireFrame();
    PipeWireFrame(const PipeWireFrame&) = delete;
    PipeWireFrame& operator=(const PipeWireFrame&) = delete;

    // Connects to `node` over the PipeWire remote `fd` (taken, also on failure) and reads the first whole
    // frame made at or after `not_before` (a frame whose header says it was made earlier is passed over) into
    // `into`, which must stay untouched until `done`. `done` runs once, on the thread-default main context of
    // the caller, with the frame in `into` or why there is none. A failure to start is returned instead.
    Status start(int fd, std::uint32_t node, std::chrono::steady_clock::time_point not_before,
                 codec::ScanlineImage& into, Done done);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kiru::portal
