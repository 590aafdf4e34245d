/*
 * Runs the GTK main loop on the UI thread and joins the host to the page: events go out as script
 * evaluated in the web view, and posted tasks are handed to the GLib loop helpers. init() has to
 * succeed before run(), and request_exit() takes effect only while run() is inside gtk_main().
 */
#include "platform/gtk/application.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "codec/json_text.hpp"
#include "config/settings.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gtk {

Application::Application(Options options) : options_(options) {}

Application::~Application() = default;

Status Application::init() {
    // Keep-above, skip-taskbar, moving the window and reading the screen all need X11; under a Wayland
    // desktop that means XWayland.
    gdk_set_allowed_backends("x11");
    g_set_prgname("kiru");
    g_set_application_name(std::string(settings::product_name).c_str());
    // GDK chooses its backend while opening the display, so the restriction above must come first.
    // This variant returns false where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return make_error(std::string("cannot open display: ") +
                          (display ? display : "(DISPLAY is not set)"));
    }
    return Status::success();
}

int Application::run() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_.load();
}

platform::Window* Application::find_window(std::string_view label) {
    return (label == settings::window_label && window_) ? this : nullptr;
}

// Success means the script was handed to WebKit, not that the page got the event: without
// `__kiruEmit` the `&&` drops it silently, and no callback watches the result.
Status Application::emit(std::string_view event, const nlohmann::json& payload) {
    WebKitWebView* view = web_view_.get();
    if (!view) return make_error("the window is gone");
    std::string script = "window.__kiruEmit && window.__kiruEmit(" +
                         codec::dump_compact(nlohmann::json(event)) + "," + codec::dump_compact(payload) +
                         ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return Status::success();
}

// False means no loop was there to stop and the code was not stored.
bool Application::request_exit(int code) {
    if (!loop_running_ || gtk_main_level() == 0) return false;
    exit_code_ = code;
    gtk_main_quit();
    return true;
}

// _exit skips atexit handlers and static destructors, and stdio buffers too, hence the flush
// first.
void Application::exit_now(int code) {
    std::fflush(nullptr);
    _exit(code);
}

void Application::post(std::function<void()> task) {
    glib::run_soon("a task on the UI thread", std::move(task));
}

void Application::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
    glib::run_after(delay, "a timed task on the UI thread", std::move(task));
}

}  // namespace kiru::gtk
