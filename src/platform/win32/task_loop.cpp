/*
 * Runs functions handed over from other threads on the thread that opened a message-only window,
 * using that window's messages as the signal. post and post_after fill two queues under mutex_
 * and, where needed, post a message, which window_proc turns into run_pending or arm_timer;
 * WM_TIMER leads to run_due. Both run methods move the ready tasks out under the lock and call
 * them after releasing it, so a task may itself post. Tasks posted before open are kept for it;
 * those posted after close are counted and dropped.
 */
#include "platform/win32/task_loop.hpp"

#include <algorithm>
#include <vector>

#include "platform/win32/guarded.hpp"

namespace kiru::win32 {

namespace {

constexpr UINT wake_message = WM_APP + 1;
constexpr UINT timers_changed_message = WM_APP + 2;
constexpr UINT_PTR timer_id = 1;
constexpr wchar_t window_class[] = L"KiruTasks";

}  // namespace

// After an explicit close() this finds no window and empty queues, so it does nothing more.
// DestroyWindow works only on the thread that created the window, so the loop must be destroyed
// there too.
TaskLoop::~TaskLoop() {
    close();
}

bool TaskLoop::open(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TaskLoop::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = window_class;
    // A second loop in one process (the tests make several) finds the class registered.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    HWND window = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!window) return false;
    std::lock_guard lock(mutex_);
    window_ = window;
    closed_ = false;
    // Posted before the window existed: they wait for it.
    if (!tasks_.empty()) wake_locked();
    // arm_timer can't be called here: it locks mutex_, which is already held and is not recursive.
    if (!timed_.empty()) PostMessageW(window_, timers_changed_message, 0, 0);
    return true;
}

void TaskLoop::close() {
    std::deque<std::function<void()>> tasks;
    std::multimap<Clock::time_point, std::function<void()>> timed;
    HWND window = nullptr;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        window = std::exchange(window_, nullptr);
        tasks.swap(tasks_);
        timed.swap(timed_);
        dropped_ += tasks.size() + timed.size();
    }
    if (window) {
        KillTimer(window, timer_id);
        DestroyWindow(window);
    }
    // What the tasks hold goes here, outside the lock: their destructors may post.
}

// The caller holds mutex_. One message stands for the whole queue: three posts before the loop
// gets to run send a single wake_message.
void TaskLoop::wake_locked() {
    if (wake_pending_ || !window_) return;
    // A queue that is full leaves the tasks waiting for the next post's try.
    wake_pending_ = PostMessageW(window_, wake_message, 0, 0) != 0;
}

void TaskLoop::post(std::function<void()> task) {
    // Declared before the lock, so destroyed after it is released: a refused task's captures may
    // post from their destructors without deadlocking.
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (closed_) {
        ++dropped_;
        dropped = std::move(task);
        return;
    }
    tasks_.push_back(std::move(task));
    wake_locked();
}

void TaskLoop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (closed_) {
        ++dropped_;
        dropped = std::move(task);
        return;
    }
    const auto due = Clock::now() + delay;
    // With a task due in 500 ms, one due in 800 ms needs no message, since run_due sets the timer
    // again when it ends; one due in 200 ms does.
    const bool earliest = timed_.empty() || due < timed_.begin()->first;
    timed_.emplace(due, std::move(task));
    // The timer belongs to the UI thread: it is set again there.
    if (earliest && window_) PostMessageW(window_, timers_changed_message, 0, 0);
}

void TaskLoop::run_pending() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard lock(mutex_);
        // Cleared together with the swap, so a task posted from here on sends a new wake-up.
        wake_pending_ = false;
        now.swap(tasks_);
    }
    for (auto& task : now) {
        guarded("a task on the UI thread", task);
        // Frees the task's captures before the next one runs, not at the end of the batch.
        task = nullptr;
    }
}

void TaskLoop::run_due() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        while (!timed_.empty() && timed_.begin()->first <= now) {
            due.push_back(std::move(timed_.begin()->second));
            timed_.erase(timed_.begin());
        }
    }
    for (auto& task : due) {
        guarded("a timed task on the UI thread", task);
        task = nullptr;
    }
    arm_timer();
}

void TaskLoop::arm_timer() {
    std::lock_guard lock(mutex_);
    if (!window_) return;
    if (timed_.empty()) {
        KillTimer(window_, timer_id);
        return;
    }
    // Rounded up, as 10.2 ms cut to 10 would fire early. An overdue task gives a negative wait,
    // raised to the minimum; one three days off is waited for a day at a time.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(timed_.begin()->first - Clock::now()).count();
    // A timer that fires early finds nothing due and is set again for the rest.
    wait = std::clamp<long long>(wait, USER_TIMER_MINIMUM, 24LL * 3600 * 1000);
    SetTimer(window_, timer_id, static_cast<UINT>(wait), nullptr);
}

std::size_t TaskLoop::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

LRESULT CALLBACK TaskLoop::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* loop = reinterpret_cast<TaskLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (loop) {
        switch (message) {
            case wake_message:
                loop->run_pending();
                return 0;
            case timers_changed_message:
                loop->arm_timer();
                return 0;
            case WM_TIMER:
                if (wparam == timer_id) {
                    loop->run_due();
                    return 0;
                }
                break;
            default:
                break;
        }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace kiru::win32
