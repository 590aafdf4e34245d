#pragma once
// The Win32 + WebView2 window shell: the message loop and its queue of work from any thread (task_loop.hpp),
// the one window `main` (main_window.hpp) with its web view (web_view.hpp), and the script bridge's host
// side (bridge_host.hpp). Everything here runs on the UI thread (the thread that called init(), in a
// single-threaded COM apartment), except Shell::post, Shell::post_after and Shell::exit_now.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"
#include "platform/shell.hpp"
#include "platform/win32/bridge_host.hpp"
#include "platform/win32/main_window.hpp"
#include "platform/win32/task_loop.hpp"
#include "platform/win32/web_view.hpp"

namespace kiru::win32 {

struct Options {
    // Test builds only: the browser's menu and developer tools.
    bool dev_tools = false;
};

// The start failed: says so as the Linux start does ("error while running Kiru: " and the reason) on stderr
// and in a message box titled "Kiru". Any thread.
void report_fatal(std::string_view description);

class Application final : public platform::Shell {
  public:
    Application(HINSTANCE instance, Options options);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Opens the loop's queue. Fails when the system refuses a window.
    Status init();
    // Every page call goes to this table. Set before create_window().
    void set_command_table(const bridge::CommandTable* table) { bridge_.set_command_table(table); }
    // Creates the window `main`, shown, centred, focused, and starts making its web view; the page loads
    // once the view is made. Should the view fail later (no runtime), the failure is reported as the start's
    // (report_fatal) and the loop ends with 1.
    Status create_window();
    // Runs the message loop until the application ends; returns the exit code.
    int run();

    // Runs `task` once the page listens for host events (its first call); at once when it does.
    void when_page_listens(std::function<void()> task) { bridge_.when_page_listens(std::move(task)); }

    // The window, for the tray's menu to belong to; null before create_window() and once it is gone.
    HWND hwnd() const { return window_.hwnd(); }
    HINSTANCE instance() const { return instance_; }

    // platform::Shell
    platform::Window* find_window(std::string_view label) override;
    Status emit(std::string_view event, const nlohmann::json& payload) override;
    bool request_exit(int code) override;
    [[noreturn]] void exit_now(int code) override;
    void post(std::function<void()> task) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;

  private:
    void start_failed(const std::string& reason);

    HINSTANCE instance_;
    Options options_;
    TaskLoop loop_;
    BridgeHost bridge_{[this](std::function<void()> task) { post(std::move(task)); },
                       [this](std::chrono::milliseconds delay, std::function<void()> task) {
                           post_after(delay, std::move(task));
                       }};
    WebView web_view_;
    MainWindow window_;
    bool loop_running_ = false;
    bool failed_ = false;
    int exit_code_ = 0;
};

// The script that hands a host event to the page, as every backend writes it.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

}  // namespace kiru::win32
