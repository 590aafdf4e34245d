#pragma once
// The one thread the gateway's logic runs on, as that logic sees it: tasks posted to it, timers, and work
// sent off it to a worker and back. Nothing here names a toolkit, so the logic runs over GLib's main loop in
// kiru-gateway and over another loop in-process on a platform without GLib.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace kiru::gateway {

class Loop {
  public:
    // A task still to come. Dropping it cancels the task: a timer never fires; work off the loop has its stop
    // token stopped and its `done` never runs. May be dropped while its own task runs.
    class Pending {
      public:
        virtual ~Pending() = default;
    };

    virtual ~Loop() = default;

    // Any thread. Runs `task` on the loop once, soon, after the tasks posted before it; `where` names it in
    // the log should it throw.
    virtual void post(const char* where, std::function<void()> task) = 0;
    // Loop thread. Runs `task` on the loop once `delay` has passed.
    [[nodiscard]] virtual std::unique_ptr<Pending> after(std::chrono::milliseconds delay, const char* where,
                                                         std::function<void()> task) = 0;
    // Loop thread. Runs `work` on a worker thread, then `done` on the loop. The worker never waits for the
    // loop: whatever `work` needs from the loop is handed to it before it starts.
    [[nodiscard]] virtual std::unique_ptr<Pending> off_loop(const char* where,
                                                            std::function<void(std::stop_token)> work,
                                                            std::function<void()> done) = 0;
};

// One pending task that its owner may replace or cancel; cancelled when its owner goes. The task may start
// the timer again, or destroy its owner, while it runs. Loop thread only; not movable (the task refers to
// it).
class Timer {
  public:
    explicit Timer(Loop& loop) : loop_(&loop) {}
    ~Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Replaces the task pending, if any.
    void start(std::chrono::milliseconds delay, const char* where, std::function<void()> task) {
        pending_ = loop_->after(delay, where, [this, task = std::move(task)] {
            // Taken out first: the task may start this timer again, or end its owner and with it this timer.
            std::unique_ptr<Loop::Pending> ran = std::move(pending_);
            task();
        });
    }
    void cancel() noexcept { pending_.reset(); }
    bool pending() const { return pending_ != nullptr; }

  private:
    Loop* loop_;
    std::unique_ptr<Loop::Pending> pending_;
};

}  // namespace kiru::gateway
