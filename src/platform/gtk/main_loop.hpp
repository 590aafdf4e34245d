#pragma once
// Tasks run later on the UI thread's main loop (GLib's default context). Each task runs once, at the default
// priority, inside guarded(): one priority for every task keeps them in the order they were added.

#include <chrono>
#include <functional>

#include <glib.h>

namespace kiru::gtk {

// Any thread. Runs `task` once the loop is idle; `where` names it should it throw. Returns the source's id.
guint run_soon(const char* where, std::function<void()> task);
// Any thread. Runs `task` once `delay` has passed.
guint run_after(std::chrono::milliseconds delay, const char* where, std::function<void()> task);
// Any thread. The same in whole seconds, on GLib's coarse clock: timers due in the same second wake the
// process once.
guint run_after_seconds(guint seconds, const char* where, std::function<void()> task);

// One pending task that its owner may replace or cancel; it is cancelled when the owner goes. The task may
// start the timer again, or destroy it, while it runs. UI thread only; not movable (the loop's source
// refers to it).
class Timer {
  public:
    Timer() = default;
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Each replaces the task pending, if any.
    void start(std::chrono::milliseconds delay, const char* where, std::function<void()> task);
    void start_seconds(guint seconds, const char* where, std::function<void()> task);
    void cancel() noexcept;
    bool pending() const { return id_ != 0; }

  private:
    std::function<void()> fired(std::function<void()> task);

    guint id_ = 0;
};

}  // namespace kiru::gtk
