#include "platform/gtk/main_loop.hpp"

#include <algorithm>
#include <utility>

#include "platform/glib/owned.hpp"
#include "platform/gtk/guard.hpp"

namespace kiru::gtk {

namespace {

struct Task {
    const char* where;
    std::function<void()> run;
};

// The source owns its Task: GLib keeps it alive while it runs, even should the source be removed meanwhile.
gboolean run_once(gpointer task) {
    auto* t = static_cast<Task*>(task);
    guarded(t->where, [&] { t->run(); });
    return G_SOURCE_REMOVE;
}

}  // namespace

guint run_soon(const char* where, std::function<void()> task) {
    return g_idle_add_full(G_PRIORITY_DEFAULT, run_once, glib::box(Task{where, std::move(task)}),
                           glib::unbox<Task>);
}

guint run_after(std::chrono::milliseconds delay, const char* where, std::function<void()> task) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), run_once,
                              glib::box(Task{where, std::move(task)}), glib::unbox<Task>);
}

guint run_after_seconds(guint seconds, const char* where, std::function<void()> task) {
    return g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, seconds, run_once,
                                      glib::box(Task{where, std::move(task)}), glib::unbox<Task>);
}

std::function<void()> Timer::fired(std::function<void()> task) {
    // Marked done before the task runs, so that the task may start the timer again.
    return [this, task = std::move(task)] {
        id_ = 0;
        task();
    };
}

void Timer::start(std::chrono::milliseconds delay, const char* where, std::function<void()> task) {
    cancel();
    id_ = run_after(delay, where, fired(std::move(task)));
}

void Timer::start_seconds(guint seconds, const char* where, std::function<void()> task) {
    cancel();
    id_ = run_after_seconds(seconds, where, fired(std::move(task)));
}

void Timer::cancel() noexcept {
    if (id_) g_source_remove(id_);
    id_ = 0;
}

}  // namespace kiru::gtk
