/*
 * Joins the message loop, the window, its web view and the script bridge into one shell. init()
 * opens the queue, create_window() makes the window and then the view inside it, and run() handles
 * messages until a quit arrives, then takes them down in reverse. Both a failed view and the loss
 * of the window end the program through request_exit(), which works only while run() is looping.
 */
#include "platform/win32/application.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>

#include "codec/json_text.hpp"
#include "config/settings.hpp"
#include "platform/win32/guarded.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

// %LOCALAPPDATA%\com.kiru.desktop\, where the runtime keeps the view's profile; empty: the runtime's own
// default beside the program.
std::filesystem::path user_data_folder() {
    PWSTR path = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path)) && path)
        folder = std::filesystem::path(path) / std::string(settings::identifier);
    // Needed after a failed call too; a null pointer is accepted.
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

void report_fatal(std::string_view description) {
    std::string text = std::string(settings::fatal_prefix) + std::string(description);
    std::fprintf(stderr, "%s\n", text.c_str());
    // Flushed now, because the message box holds this thread until the user closes it.
    std::fflush(stderr);
    MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(settings::product_name).c_str(),
                MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
}

// The check before the call makes the script do nothing on a page that has not defined the
// function. Event "x" with payload {"a":1} gives window.__kiruEmit &&
// window.__kiruEmit("x",{"a":1}).
std::string emit_script(std::string_view event, const nlohmann::json& payload) {
    return "window.__kiruEmit && window.__kiruEmit(" + codec::dump_compact(nlohmann::json(event)) + "," +
           codec::dump_compact(payload) + ")";
}

// The hooks use window_, which is built after web_view_, so none of them may be called before this
// constructor is done.
Application::Application(HINSTANCE instance, Options options)
    : instance_(instance),
      options_(options),
      web_view_(WebViewOptions{.dev_tools = options.dev_tools, .user_data = user_data_folder()}, bridge_,
                WebView::Hooks{
                    .failed = [this](std::string reason) { start_failed(reason); },
                    .regions = [this](std::string_view regions) { window_.on_regions(regions); },
                    .move = [this] { window_.on_move_press(); },
                    .post = [this](std::function<void()> task) { post(std::move(task)); },
                    .post_after = [this](std::chrono::milliseconds delay,
                                         std::function<void()> task) { post_after(delay, std::move(task)); },
                }),
      window_(instance, web_view_, [this] {
          // No window remains: the application ends, as an orderly end.
          request_exit(0);
      }) {}

// Covers an application whose run() was not reached. After run() these are second calls, which
// must do no harm.
Application::~Application() {
    web_view_.close();
    window_.destroy();
    loop_.close();
}

Status Application::init() {
    if (!loop_.open(instance_)) return system_error("cannot make the event loop's window", GetLastError());
    return Status::success();
}

Status Application::create_window() {
    if (auto made = window_.create(); !made) return made;
    if (auto started = web_view_.start(window_.hwnd()); !started) {
        window_.destroy();
        return started;
    }
    window_.present();
    return Status::success();
}

void Application::start_failed(const std::string& reason) {
    if (failed_) return;
    // Set before the message box, which handles messages while it is open, so a further failure
    // can arrive during it.
    failed_ = true;
    (void)window_.hide();
    report_fatal(reason);
    // Before run() there is no loop to end, so the process is ended directly.
    if (!request_exit(1)) exit_now(1);
}

int Application::run() {
    loop_running_ = true;
    MSG message{};
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // 0 is the quit message, -1 an error. Both end the loop, and the code returned is the one
        // request_exit() stored, or 0 if it was not called.
        if (got == 0 || got == -1) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    loop_running_ = false;
    // The view goes before its window, and the window before the queue: what is posted from now on is
    // dropped.
    web_view_.close();
    window_.destroy();
    loop_.close();
    return exit_code_;
}

platform::Window* Application::find_window(std::string_view label) {
    return (label == settings::window_label && window_.hwnd()) ? &window_ : nullptr;
}

Status Application::emit(std::string_view event, const nlohmann::json& payload) {
    return web_view_.execute_script(emit_script(event, payload));
}

bool Application::request_exit(int code) {
    if (!loop_running_) return false;
    exit_code_ = code;
    PostQuitMessage(code);
    return true;
}

void Application::exit_now(int code) {
    // TerminateProcess runs no destructors or exit handlers, so buffered output is written out
    // first.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

void Application::post(std::function<void()> task) {
    loop_.post(std::move(task));
}

void Application::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    loop_.post_after(delay, std::move(task));
}

}  // namespace kiru::win32
