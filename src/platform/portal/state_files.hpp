#pragma once
// The small files a capture keeps beside the program's other state ($XDG_STATE_HOME/kiru): the screen cast's
// restore token and the Screenshot portal's "answered" marker. They are read and written on a thread of their
// own, never the UI thread's, whose window is hidden meanwhile: the folder may be on a network file system
// that stalls, and whatever else lies at their names (a FIFO, a directory, a link) is refused without waiting
// on it.

#include <functional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "base/serial_worker.hpp"

typedef struct _GMainContext GMainContext;

namespace kiru::portal {

// Whether a regular file lies at `path` itself (a link is not followed, nothing is opened). Any thread.
bool is_marked(const std::string& path);
// Leaves an empty regular file of mode 0600 at `path`, its folder made 0700 where missing. Whatever lies
// there already stays as it is: a FIFO is neither waited on nor written to. Any thread.
Status mark(const std::string& path);

// Runs `work` on `worker`, after every task pushed before it, then `then` on `context`: always by a queued
// source, never within the call, so that `then` may end a capture or start the next. `if_unstarted` runs
// there instead when the worker's thread cannot be started. Whatever has not run when `context` goes is freed
// unrun, and should `work` throw, nothing runs: the caller's bound on its wait ends it. `where` names the
// callback should it throw.
void on_worker(SerialWorker& worker, GMainContext* context, const char* where,
               std::function<std::function<void()>()> work, std::function<void()> if_unstarted);

// The same with the work's value handed to `then`; `T{}` when the worker cannot be started.
template <class T>
void on_worker(SerialWorker& worker, GMainContext* context, const char* where, std::function<T()> work,
               std::function<void(T)> then) {
    on_worker(
        worker, context, where,
        [work = std::move(work), then]() -> std::function<void()> {
            return [then, value = work()]() mutable { then(std::move(value)); };
        },
        [then] { then(T{}); });
}

}  // namespace kiru::portal
