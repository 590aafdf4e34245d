#pragma once
// The GTK + WebKitGTK window shell: the event loop, the one window `main` (main_window.cpp) with its web
// view (web_view.hpp), the page served from compiled-in assets (asset_scheme.hpp), and the script bridge's
// channel (bridge_channel.hpp). Everything here runs on the UI thread (the thread that called init()),
// except Shell::post and Shell::exit_now.

#include <atomic>
#include <functional>
#include <string_view>

#include <gtk/gtk.h>

#include "bridge/command_table.hpp"
#include "platform/gtk/bridge_channel.hpp"
#include "platform/gtk/microphone_permission.hpp"
#include "platform/gtk/web_view.hpp"
#include "platform/gtk/window_drag.hpp"
#include "platform/shell.hpp"

namespace kiru::gtk {

struct Options {
    // Test builds only: lets WebKitWebDriver drive the page and gives the page mock capture devices.
    bool automation = false;
    // Test builds only: the window shows nothing until the WebDriver session navigates to the start page, so
    // a test can reach the program while its page does not listen yet.
    bool page_by_driver = false;
};

class Application final : public platform::Shell, public platform::Window {
  public:
    explicit Application(Options options);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Connects to the display. Fails when there is none.
    Status init();
    // Every page call goes to this table. Set before create_window().
    void set_command_table(const bridge::CommandTable* table) { bridge_.set_command_table(table); }
    // Creates the window `main`, shown, centred, focused, loading the page (see Options::page_by_driver).
    Status create_window();
    // Runs the event loop until the application ends; returns the exit code.
    int run();

    GtkWindow* gtk_window() const { return window_; }

    // Runs `task` once the page listens for host events (its first call); at once when it does.
    void when_page_listens(std::function<void()> task) { bridge_.when_page_listens(std::move(task)); }

    // platform::Shell
    platform::Window* find_window(std::string_view label) override;
    Status emit(std::string_view event, const nlohmann::json& payload) override;
    bool request_exit(int code) override;
    [[noreturn]] void exit_now(int code) override;
    void post(std::function<void()> task) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;

    // platform::Window (the window `main`)
    Result<bool> is_visible() override;
    Status show() override;
    Status show_unfocused() override;
    Status hide() override;
    Status set_keep_above(bool on) override;
    Status focus() override;

  private:
    Options options_;
    BridgeChannel bridge_{[this](std::function<void()> task) { post(std::move(task)); }};
    WindowDrag drag_;
    MicrophonePermission microphone_{!options_.automation};
    WebView web_view_{options_.automation, bridge_, drag_, microphone_};
    GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    bool loop_running_ = false;
    std::atomic<int> exit_code_{0};
};

}  // namespace kiru::gtk
