#pragma once
// The UI thread of a benchmark, reduced to what the commands need: tasks posted from their workers run on the
// thread that asks for them, in order, and the time each holds that thread is measured.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/shell.hpp"

namespace kiru::bench {

class BenchShell : public platform::Shell {
  public:
    using Clock = std::chrono::steady_clock;

    platform::Window* find_window(std::string_view) override { return nullptr; }
    Status emit(std::string_view, const nlohmann::json&) override { return {}; }
    bool request_exit(int) override { return false; }
    [[noreturn]] void exit_now(int code) override { std::_Exit(code); }
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }

    // Runs one posted task, waiting for it; returns how long it held this thread.
    Clock::duration run_one() {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        auto t = Clock::now();
        task();
        task = nullptr;
        return Clock::now() - t;
    }

    // Runs posted tasks until `done`; returns the longest time one of them held this thread.
    Clock::duration run_until(const std::function<bool()>& done) {
        Clock::duration longest{};
        while (!done()) longest = std::max(longest, run_one());
        return longest;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace kiru::bench
