#include "support/glib/loop.hpp"

#include <algorithm>
#include <utility>

#include "support/glib/guard.hpp"

namespace kiru::glib {

namespace {

struct Task {
    const char* where;
    std::function<void()> run;
};

// The source owns its Task: GLib keeps it alive while it runs, even should the source be destroyed meanwhile.
gboolean run_once(gpointer task) {
    auto* t = static_cast<Task*>(task);
    guarded(t->where, [&] { t->run(); });
    return G_SOURCE_REMOVE;
}

guint clamp_ms(std::chrono::milliseconds delay) {
    return static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
}

}  // namespace

void attach_once(GSource* source, GMainContext* context, const char* where, std::function<void()> task) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, box(Task{where, std::move(task)}), unbox<Task>);
    g_source_attach(source, context);
}

void run_soon(const char* where, std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, box(Task{where, std::move(task)}), unbox<Task>);
}

void run_after(std::chrono::milliseconds delay, const char* where, std::function<void()> task) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, clamp_ms(delay), run_once, box(Task{where, std::move(task)}),
                       unbox<Task>);
}

void queue_on(GMainContext* context, GSourceFunc function, gpointer data, GDestroyNotify destroy) {
    SourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), function, data, destroy);
    g_source_attach(source.get(), context);
}

void Timer::attach(GSource* source, const char* where, std::function<void()> task) {
    cancel();
    source_.reset(source);
    // Marked done before the task runs, so that the task may start the timer again. GLib holds the source,
    // and with it the task, until the dispatch returns.
    auto fired = [this, task = std::move(task)] {
        source_.reset();
        task();
    };
    MainContextPtr context(g_main_context_ref_thread_default());
    attach_once(source, context.get(), where, std::move(fired));
}

void Timer::start(std::chrono::milliseconds delay, const char* where, std::function<void()> task) {
    attach(g_timeout_source_new(clamp_ms(delay)), where, std::move(task));
}

void Timer::start_seconds(guint seconds, const char* where, std::function<void()> task) {
    attach(g_timeout_source_new_seconds(seconds), where, std::move(task));
}

void Timer::cancel() noexcept {
    if (source_) g_source_destroy(source_.get());
    source_.reset();
}

}  // namespace kiru::glib
