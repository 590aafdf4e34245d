/*
 * Blocks by iterating a GMainContext on the calling thread, so the awaited callbacks run inside
 * the wait; a bound becomes a one-shot timeout source on that same context.
 */
#include "support/glib/wait.hpp"

#include <algorithm>

namespace kiru::glib {

bool run_until(GMainContext* context, const std::function<bool()>& answered,
               std::optional<std::chrono::milliseconds> bound) {
    const MainContextPtr running(context ? g_main_context_ref(context) : g_main_context_ref_thread_default());
    context = running.get();
    bool late = false;
    SourcePtr deadline;
    if (bound) {
        deadline.reset(g_timeout_source_new(
            static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(bound->count(), 0, G_MAXUINT))));
        g_source_set_callback(
            deadline.get(),
            +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(deadline.get(), context);
    }
    // answered() is asked before `late` is looked at, so an answer that arrives in the same
    // iteration as the deadline still counts.
    bool done = false;
    while (!(done = answered()) && !late) g_main_context_iteration(context, TRUE);
    // The source points at `late` on this stack frame: left attached, it would write there after
    // the return.
    if (deadline) g_source_destroy(deadline.get());
    return done;
}

OwnContext::OwnContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.get());
}

OwnContext::~OwnContext() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
}

}  // namespace kiru::glib
