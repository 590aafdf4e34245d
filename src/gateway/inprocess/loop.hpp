#pragma once
// The gateway's Loop where there is no GLib: a thread of its own that runs the tasks posted to it in order
// and the timers as they fall due, and a small pool of worker threads for the work sent off it. Nothing but
// the standard library, so it runs, and is tested, on every platform. Kiru's in-process gateway runs on one.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/core/loop.hpp"

namespace kiru::gateway::inprocess {

namespace loop_detail {
struct TimerEntry;
struct Hop;
}  // namespace loop_detail

class ThreadLoop final : public Loop {
  public:
    // Starts the loop's thread and `workers` worker threads (at least one).
    explicit ThreadLoop(std::size_t workers = 4);
    // Any thread but the loop's own. Stops the loop: tasks still queued and timers still pending are dropped
    // without running; work under way has its stop token stopped and is waited for, and its `done` never
    // runs.
    ~ThreadLoop() override;
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    void post(const char* where, std::function<void()> task) override;
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, const char* where,
                                   std::function<void()> task) override;
    std::unique_ptr<Pending> off_loop(const char* where, std::function<void(std::stop_token)> work,
                                      std::function<void()> done) override;

    // Whether the caller runs on the loop's thread.
    bool on_loop() const { return std::this_thread::get_id() == thread_id_; }

  private:
    using TimerEntry = loop_detail::TimerEntry;
    using Hop = loop_detail::Hop;
    struct Task {
        const char* where;
        std::function<void()> run;
    };
    struct Due {
        std::chrono::steady_clock::time_point when;
        std::uint64_t order;  // timers due at once run in the order they were set
        std::shared_ptr<TimerEntry> entry;
        bool operator>(const Due& other) const {
            return when != other.when ? when > other.when : order > other.order;
        }
    };

    void run();
    void run_due_timers();
    void work();

    // The queue of posted tasks: any thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    // The timers: the loop's thread only (after() is called there), woken through `wake_`.
    std::vector<Due> timers_;  // a min-heap by std::greater
    std::uint64_t next_order_ = 0;
    // The pool: its own lock, so that a worker never waits for the loop.
    std::mutex pool_mutex_;
    std::condition_variable pool_wake_;
    std::deque<std::shared_ptr<Hop>> queued_;
    std::list<std::shared_ptr<Hop>> running_;
    bool pool_stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace kiru::gateway::inprocess
