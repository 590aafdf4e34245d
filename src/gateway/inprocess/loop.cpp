#include "gateway/inprocess/loop.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "gateway/core/log.hpp"

namespace kiru::gateway::inprocess {

namespace loop_detail {

// A timer's task until it runs or is dropped; the loop's thread only.
struct TimerEntry {
    const char* where;
    std::function<void()> task;
    bool cancelled = false;
};

// Work sent off the loop. `abandoned` is read and written on the loop's thread only; the worker sees only the
// stop token.
struct Hop {
    const char* where;
    std::function<void(std::stop_token)> work;
    std::function<void()> done;
    std::stop_source stop;
    bool abandoned = false;
};

}  // namespace loop_detail

namespace {

using loop_detail::Hop;
using loop_detail::TimerEntry;

// Whatever a task throws stops here and is said in the log: the loop and the other tasks go on.
template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        try {
            log_line(std::string(where ? where : "a task") + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log_line(std::string(where ? where : "a task") + ": an unknown exception");
        } catch (...) {
        }
    }
}

class PendingTimer final : public Loop::Pending {
  public:
    explicit PendingTimer(std::shared_ptr<TimerEntry> entry) : entry_(std::move(entry)) {}
    // The task's captures go now, not when the timer would have fallen due; from inside the task itself, the
    // task has already been taken out to run.
    ~PendingTimer() override {
        entry_->cancelled = true;
        entry_->task = nullptr;
    }

  private:
    std::shared_ptr<TimerEntry> entry_;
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

ThreadLoop::ThreadLoop(std::size_t workers) {
    workers = std::max<std::size_t>(workers, 1);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    // The thread runs nothing until its id is known, so that on_loop() is right from its first task.
    std::promise<void> known;
    thread_ = std::thread([this, go = known.get_future()]() mutable {
        go.wait();
        run();
    });
    thread_id_ = thread_.get_id();
    known.set_value();
}

ThreadLoop::~ThreadLoop() {
    {
        std::lock_guard lock(pool_mutex_);
        pool_stopping_ = true;
        for (auto& hop : queued_) hop->stop.request_stop();
        for (auto& hop : running_) hop->stop.request_stop();
        queued_.clear();
    }
    pool_wake_.notify_all();
    for (auto& worker : workers_) worker.join();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Dropped here, on the caller's thread, once nothing runs them any more.
    tasks_.clear();
    timers_.clear();
}

void ThreadLoop::post(const char* where, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(Task{where, std::move(task)});
    }
    wake_.notify_one();
}

std::unique_ptr<Loop::Pending> ThreadLoop::after(std::chrono::milliseconds delay, const char* where,
                                                 std::function<void()> task) {
    auto entry = std::make_shared<TimerEntry>(TimerEntry{where, std::move(task), false});
    // A delay past any clock's range is a timer that never falls due in practice.
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 10);
    const auto when =
        std::chrono::steady_clock::now() + std::clamp(delay, std::chrono::milliseconds(0), longest);
    // Timers dropped long before they fall due would otherwise be held until then.
    if (timers_.size() > 256 && timers_.size() % 256 == 0) {
        std::erase_if(timers_, [](const Due& d) { return d.entry->cancelled; });
        std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
    }
    timers_.push_back(Due{when, next_order_++, entry});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
    // The loop's thread itself set it: it computes its next wait after this task.
    return std::make_unique<PendingTimer>(std::move(entry));
}

std::unique_ptr<Loop::Pending> ThreadLoop::off_loop(const char* where,
                                                    std::function<void(std::stop_token)> work,
                                                    std::function<void()> done) {
    auto hop = std::make_shared<Hop>(Hop{where, std::move(work), std::move(done), {}, false});
    {
        std::lock_guard lock(pool_mutex_);
        if (!pool_stopping_) queued_.push_back(hop);
    }
    pool_wake_.notify_one();
    return std::make_unique<PendingWork>(std::move(hop));
}

void ThreadLoop::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            auto ready = [this] { return stopping_ || !tasks_.empty(); };
            if (timers_.empty())
                wake_.wait(lock, ready);
            else
                wake_.wait_until(lock, timers_.front().when, ready);
            if (stopping_) break;
        }
        // The tasks posted so far, in order; those they post run on the next turn, after the timers due.
        std::deque<Task> batch;
        batch.swap(tasks_);
        lock.unlock();
        for (auto& task : batch) {
            guarded(task.where, task.run);
            task.run = nullptr;  // its captures go before the next task runs
        }
        batch.clear();
        run_due_timers();
        lock.lock();
    }
}

void ThreadLoop::run_due_timers() {
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.front().when <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
        std::shared_ptr<TimerEntry> entry = std::move(timers_.back().entry);
        timers_.pop_back();
        if (entry->cancelled || !entry->task) continue;
        // Taken out first: the task may drop its own Pending while it runs.
        std::function<void()> task = std::move(entry->task);
        entry->task = nullptr;
        guarded(entry->where, task);
    }
}

void ThreadLoop::work() {
    while (true) {
        std::shared_ptr<Hop> hop;
        std::list<std::shared_ptr<Hop>>::iterator mine;
        {
            std::unique_lock lock(pool_mutex_);
            pool_wake_.wait(lock, [this] { return pool_stopping_ || !queued_.empty(); });
            if (pool_stopping_) return;
            hop = std::move(queued_.front());
            queued_.pop_front();
            mine = running_.insert(running_.end(), hop);
        }
        // Work dropped before it started is not begun.
        if (!hop->stop.stop_requested()) guarded(hop->where, [&] { hop->work(hop->stop.get_token()); });
        {
            std::lock_guard lock(pool_mutex_);
            running_.erase(mine);
        }
        post(hop->where, [hop] {
            if (!hop->abandoned && !hop->stop.stop_requested()) {
                auto done = std::move(hop->done);
                hop->done = nullptr;
                if (done) done();
            }
            hop->work = nullptr;
        });
    }
}

}  // namespace kiru::gateway::inprocess
