#include "gateway/service/glib_loop.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "gateway/core/log.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gateway {

namespace {

class PendingSource final : public Loop::Pending {
  public:
    explicit PendingSource(GSource* source) : source_(source) {}
    // GLib keeps a dispatching source's task until its dispatch returns: dropped from inside it is safe.
    ~PendingSource() override { g_source_destroy(source_.get()); }

  private:
    glib::SourcePtr source_;
};

// Shared by the worker and the loop. `abandoned` is read and written on the loop only; the worker sees only
// the stop token.
struct Hop {
    const char* where;
    std::function<void(std::stop_token)> work;
    std::function<void()> done;
    std::stop_source stop;
    bool abandoned = false;
};

class PendingWork final : public Loop::Pending {
  public:
    explicit PendingWork(std::shared_ptr<Hop> hop) : hop_(std::move(hop)) {}
    ~PendingWork() override {
        hop_->abandoned = true;
        hop_->stop.request_stop();
    }

  private:
    std::shared_ptr<Hop> hop_;
};

}  // namespace

// Through GLib's print handler, which kiru-gateway points at standard error and `setup` at its own.
GlibLoop::GlibLoop() : context_(g_main_context_ref_thread_default()) {}

void GlibLoop::post(const char* where, std::function<void()> task) {
    glib::SourcePtr idle(g_idle_source_new());
    glib::attach_once(idle.get(), context_.get(), where, std::move(task));
}

std::unique_ptr<Loop::Pending> GlibLoop::after(std::chrono::milliseconds delay, const char* where,
                                               std::function<void()> task) {
    auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    GSource* source = g_timeout_source_new(ms);
    glib::attach_once(source, context_.get(), where, std::move(task));
    return std::make_unique<PendingSource>(source);
}

std::unique_ptr<Loop::Pending> GlibLoop::off_loop(const char* where,
                                                  std::function<void(std::stop_token)> work,
                                                  std::function<void()> done) {
    auto hop = std::make_shared<Hop>(Hop{where, std::move(work), std::move(done), {}, false});
    // The task's callback runs on the context that is the thread's default when it is made: this loop's.
    glib::ObjectPtr<GTask> task(g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* held = static_cast<std::shared_ptr<Hop>*>(g_task_get_task_data(G_TASK(result)));
            Hop& h = **held;
            glib::guarded(h.where, [&] {
                if (!h.abandoned) h.done();
            });
        },
        nullptr));
    g_task_set_task_data(task.get(), glib::box(std::shared_ptr<Hop>(hop)), glib::unbox<std::shared_ptr<Hop>>);
    g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer data, GCancellable*) {
        Hop& h = **static_cast<std::shared_ptr<Hop>*>(data);
        glib::guarded(h.where, [&] { h.work(h.stop.get_token()); });
        g_task_return_boolean(t, TRUE);
    });
    return std::make_unique<PendingWork>(std::move(hop));
}

}  // namespace kiru::gateway
