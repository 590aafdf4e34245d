#pragma once
// Waiting on a GLib main loop until an answer has come, for the tools, tests and benchmarks that start
// something asynchronous and can do nothing else until it answers. The calling thread runs the loop
// meanwhile, so it must be one whose loop serves nobody else: never the UI thread while the window is up,
// nor the gateway's while it serves.

#include <chrono>
#include <functional>
#include <optional>

#include <glib.h>

#include "support/glib/owned.hpp"

namespace kiru::glib {

// Runs `context` (null: the thread's default, where glib::Timer and GIO's callbacks go) until `answered()`
// holds, asked before each iteration, or until `bound` has passed where one is given; true when answered.
// Without a bound, what is awaited must bound itself.
bool run_until(GMainContext* context, const std::function<bool()>& answered,
               std::optional<std::chrono::milliseconds> bound = std::nullopt);

// A main context of the caller's own, the calling thread's default while this lives: what is started
// meanwhile answers there, run by run_until(get(), …), whatever the thread's other loops do. What is still
// queued there when it goes runs first; wait with run_until until nothing more can come.
class OwnContext {
  public:
    OwnContext();
    ~OwnContext();
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;

    GMainContext* get() const { return context_.get(); }

  private:
    MainContextPtr context_;
};

}  // namespace kiru::glib
