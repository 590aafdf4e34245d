#pragma once
// A recording stand-in for the window shell: no display, every call logged, failures on request.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace kiru::testing {

class FakeShell : public platform::Shell, public platform::Window {
  public:
    // What happened, in order: "hide", "show", "keep_above:1", "focus", "emit:trigger-voice", "exit:0", ...
    std::vector<std::string> log;
    bool has_window = true;
    bool visible = true;
    bool loop_reachable = true;
    std::string fail_visible, fail_show, fail_hide, fail_keep_above, fail_focus, fail_emit;

    platform::Window* find_window(std::string_view label) override {
        return (has_window && label == "main") ? this : nullptr;
    }
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        if (!fail_emit.empty()) return make_error(fail_emit);
        log.push_back("emit:" + std::string(event) + ":" + payload.dump());
        return {};
    }
    bool request_exit(int code) override {
        if (!loop_reachable) return false;
        log.push_back("exit:" + std::to_string(code));
        return true;
    }
    [[noreturn]] void exit_now(int code) override {
        log.push_back("exit_now:" + std::to_string(code));
        throw ExitNow{code};
    }
    // May be called from any thread, like the real one; the test thread plays the UI thread.
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(task));
        }
        posted_cv_.notify_all();
    }
    // Tasks posted with a delay wait here, whatever the delay, until the test lets them go: the test plays
    // the clock.
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
        {
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
            timed_.push_back(std::move(task));
        }
        posted_cv_.notify_all();
    }
    // The delays asked for so far, in order.
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    // Waits until `count` delayed tasks are held (false after a generous deadline).
    bool await_timed(size_t count) {
        std::unique_lock lock(mutex_);
        return posted_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return timed_.size() >= count; });
    }
    // The delayed tasks held so far fall due: they run with the other tasks.
    void release_timed() {
        {
            std::lock_guard lock(mutex_);
            for (auto& task : timed_) posted_.push_back(std::move(task));
            timed_.clear();
        }
        posted_cv_.notify_all();
    }

    // Runs what workers handed back so far, as the UI thread's loop would.
    void run_posted() {
        while (auto task = take(std::chrono::steady_clock::now())) (*task)();
    }
    // Runs handed-back tasks as they come until `done` holds; false after a generous deadline.
    bool run_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            auto task = take(deadline);
            if (!task) return false;
            (*task)();
        }
        return true;
    }
    int ui_tasks_run = 0;

    Result<bool> is_visible() override {
        if (!fail_visible.empty()) return make_error(fail_visible);
        return visible;
    }
    Status show() override {
        return act("show", fail_show, [&] { visible = true; });
    }
    Status show_unfocused() override {
        return act("show_unfocused", fail_show, [&] { visible = true; });
    }
    Status hide() override {
        return act("hide", fail_hide, [&] { visible = false; });
    }
    Status set_keep_above(bool on) override {
        return act(std::string("keep_above:") + (on ? "1" : "0"), fail_keep_above, [] {});
    }
    Status focus() override {
        return act("focus", fail_focus, [] {});
    }

    struct ExitNow {
        int code;
    };

  private:
    std::optional<std::function<void()>> take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!posted_cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return std::nullopt;
        auto task = std::move(posted_.front());
        posted_.pop_front();
        ++ui_tasks_run;
        return task;
    }

    std::mutex mutex_;
    std::condition_variable posted_cv_;
    std::deque<std::function<void()>> posted_;
    std::deque<std::function<void()>> timed_;
    std::vector<std::chrono::milliseconds> delays_;

    template <class F>
    Status act(std::string name, const std::string& failure, F&& effect) {
        if (!failure.empty()) return make_error(failure);
        log.push_back(std::move(name));
        effect();
        return {};
    }
};

// The tray's host as the fake shell's tests set it: present or not.
class FakeTrayHost : public platform::TrayHost {
  public:
    bool here = true;
    bool present() const override { return here; }
};

class FakeOpener : public platform::Opener {
  public:
    std::vector<std::string> opened;
    std::string fail;
    Status open_uri(const std::string& uri) override {
        if (!fail.empty()) return make_error(fail);
        opened.push_back(uri);
        return {};
    }
};

}  // namespace kiru::testing
