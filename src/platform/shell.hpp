#pragma once
// The window shell as the commands see it. One backend per platform (GTK here, a recording fake in the
// tests); nothing above this header knows which one runs.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kiru::platform {

// One top-level window. UI thread only.
class Window {
  public:
    virtual ~Window() = default;
    virtual Result<bool> is_visible() = 0;
    virtual Status show() = 0;
    // Shows it without taking the keyboard focus from the application the user is typing in (a global
    // shortcut's action): above the others, unfocused until clicked.
    virtual Status show_unfocused() = 0;
    virtual Status hide() = 0;
    virtual Status set_keep_above(bool on) = 0;
    virtual Status focus() = 0;
};

// The notification area that shows the tray icon. A hidden window has no taskbar button: the icon is its one
// way back, so the window may be hidden only while a host shows the icon. UI thread only.
class TrayHost {
  public:
    virtual ~TrayHost() = default;
    virtual bool present() const = 0;
};

class Shell {
  public:
    virtual ~Shell() = default;

    // UI thread only. The application has one window, labelled "main"; null when absent.
    virtual Window* find_window(std::string_view label) = 0;

    // UI thread only. Sends a host event to every page listener.
    virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;

    // UI thread only. Asks the event loop to end the application with this code; false when the loop can no
    // longer be reached.
    virtual bool request_exit(int code) = 0;

    // Any thread. Cleans up and ends the process at once.
    [[noreturn]] virtual void exit_now(int code) = 0;

    // Any thread. Runs the task on the UI thread, later, in the order posted. Workers hand their results back
    // through here and never wait for the task to run.
    virtual void post(std::function<void()> task) = 0;

    // Any thread. Runs the task on the UI thread once `delay` has passed, never earlier; with no delay it is
    // post(). For work paced by time (events at most so often). A shell without timers of its own runs the
    // task as post() would.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
        (void)delay;
        post(std::move(task));
    }

    // UI thread only. Set by the tray for as long as it lives; null before it exists (and in builds without
    // a tray), when nothing limits hiding the window.
    const TrayHost* tray_host() const { return tray_host_; }
    void set_tray_host(const TrayHost* host) { tray_host_ = host; }

  private:
    const TrayHost* tray_host_ = nullptr;
};

// Hands a URL to the desktop's default handler. UI thread only; returns when the hand-over has finished.
class Opener {
  public:
    virtual ~Opener() = default;
    virtual Status open_uri(const std::string& uri) = 0;
};

}  // namespace kiru::platform
