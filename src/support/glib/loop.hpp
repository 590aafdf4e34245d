#pragma once
// Work run later on a GLib main loop: tasks on the default context (the UI thread's, or the gateway's only
// loop), and timers that belong to their owner. Each task runs once, at the default priority, inside
// guarded(): one priority for every task keeps them in the order they were added. No raw source ids leave
// this file.

#include <chrono>
#include <functional>

#include <glib.h>

#include "support/glib/owned.hpp"

namespace kiru::glib {

// Any thread. Runs `task` on the default context once it is idle; `where` names it should it throw.
void run_soon(const char* where, std::function<void()> task);
// Any thread. Runs `task` on the default context once `delay` has passed.
void run_after(std::chrono::milliseconds delay, const char* where, std::function<void()> task);
// Any thread. Gives `source` (a new, unattached idle or timeout source) the one-shot `task`, run inside
// guarded() at the default priority, and attaches it to `context` (null: the default one). The source keeps
// the task while it runs, even should it be destroyed meanwhile.
void attach_once(GSource* source, GMainContext* context, const char* where, std::function<void()> task);
// Any thread. Queues `function` on `context`, to run there once it is idle. Never in the caller: GLib's own
// g_main_context_invoke runs it at once, on the calling thread, whenever nobody holds `context` at that
// moment (between two iterations of a loop), which for a worker thread is the wrong thread. `function`
// guards itself; `destroy` frees `data` once it has run, or with `context`.
void queue_on(GMainContext* context, GSourceFunc function, gpointer data, GDestroyNotify destroy);

// One pending task that its owner may replace or cancel; it is cancelled when the owner goes. The task runs
// on the context that was the thread's default when the timer was started (a private context pushed by a
// synchronous wait included). The task may start the timer again, or destroy it, while it runs. One thread
// only; not movable (the source refers to it).
class Timer {
  public:
    Timer() = default;
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Each replaces the task pending, if any.
    void start(std::chrono::milliseconds delay, const char* where, std::function<void()> task);
    // Whole seconds on GLib's coarse clock: timers due in the same second wake the process once.
    void start_seconds(guint seconds, const char* where, std::function<void()> task);
    void cancel() noexcept;
    bool pending() const { return static_cast<bool>(source_); }

  private:
    void attach(GSource* source, const char* where, std::function<void()> task);

    SourcePtr source_;
};

}  // namespace kiru::glib
