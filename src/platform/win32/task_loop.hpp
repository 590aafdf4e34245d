#pragma once
// The UI thread's queue of work from any thread, on the Win32 message loop: tasks wait in a locked queue and
// one posted message wakes the loop to run them, in the order they were posted; timed tasks wait in the same
// lock for their time and run from one timer set for the earliest. Once closed (the loop has ended), what is
// posted is dropped on the poster's thread, never run and never left to a loop that is gone.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kiru::win32 {

class TaskLoop {
  public:
    using Clock = std::chrono::steady_clock;

    TaskLoop() = default;
    ~TaskLoop();
    TaskLoop(const TaskLoop&) = delete;
    TaskLoop& operator=(const TaskLoop&) = delete;

    // Makes the message-only window that receives the wake-ups, on the thread whose loop runs the tasks.
    bool open(HINSTANCE instance);
    // Drops what is waiting and everything posted from now on; destroys the window. UI thread.
    void close();

    // Any thread.
    void post(std::function<void()> task);
    // Any thread. Runs the task once `delay` has passed, never earlier.
    void post_after(std::chrono::milliseconds delay, std::function<void()> task);

    // UI thread: runs the tasks waiting now, in order (what they post waits for the next wake-up).
    void run_pending();
    // UI thread: runs the timed tasks whose time has come, in the order of their times, then sets the timer
    // for the next.
    void run_due();

    // The tasks dropped since close(), for the tests.
    std::size_t dropped() const;

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void wake_locked();
    void arm_timer();

    mutable std::mutex mutex_;
    HWND window_ = nullptr;
    bool closed_ = false;
    bool wake_pending_ = false;
    std::deque<std::function<void()>> tasks_;
    // By due time, then by the order posted.
    std::multimap<Clock::time_point, std::function<void()>> timed_;
    std::size_t dropped_ = 0;
};

}  // namespace kiru::win32
