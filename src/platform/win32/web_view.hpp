#pragma once
// The one WebView2 view and what it is allowed: the page from the page's own origin, served from memory, and
// nothing else; no second window; the microphone for the page alone; no browser menu, developer tools or
// status bar in the shipped program; the bridge script put in before the page's own; the page's messages to
// the bridge and the window. A renderer that dies is replaced by loading the page again (the chats live in
// the host's store). The environment is made asynchronously: should there be no runtime, `failed` says why.
// UI thread only.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/win32/bridge_host.hpp"
#include "platform/win32/webview2.hpp"
#include "support/win32/handle.hpp"

namespace kiru::win32 {

struct WebViewOptions {
    // Test builds only: the browser's menu and its developer tools.
    bool dev_tools = false;
    // Where the runtime keeps its profile (%LOCALAPPDATA%\com.kiru.desktop\).
    std::filesystem::path user_data;
};

class WebView {
  public:
    struct Hooks {
        // The view could not be made: no runtime, or it refused. The start fails with this reason.
        std::function<void(std::string reason)> failed;
        // The page's drag areas (the web message's JSON text), and a press in one asking for a move.
        std::function<void(std::string_view regions)> regions;
        std::function<void()> move;
        // Run a task on the UI thread later (Shell::post, Shell::post_after).
        std::function<void(std::function<void()>)> post;
        std::function<void(std::chrono::milliseconds, std::function<void()>)> post_after;
    };

    WebView(WebViewOptions options, BridgeHost& bridge, Hooks hooks)
        : options_(std::move(options)), bridge_(bridge), hooks_(std::move(hooks)) {}
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Loads the runtime's loader from Kiru's own folder and starts making the view inside `parent`; the page
    // loads once it is made. An error here (no loader) is the start's failure, as `failed` would be.
    Status start(HWND parent);
    // The parent's area the view fills, in its client's pixels.
    void set_bounds(const RECT& bounds);
    // The parent moved or was shown or hidden: the view follows.
    void parent_moved();
    void set_visible(bool visible);
    void focus();
    // Ends the view before its parent window goes.
    void close();

    // The page's zoom (1.0 for 100 %), for reading the page's coordinates.
    double zoom() const;
    // Sends a script to the page, as host events go; fails when there is no view (yet).
    Status execute_script(std::string_view script);

  private:
    using CreateEnvironment =
        HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

    Status make_environment();
    void on_environment(HRESULT result, ICoreWebView2Environment* environment);
    void on_controller(HRESULT result, ICoreWebView2Controller* controller);
    Status set_up(ICoreWebView2* view);
    Status add_handlers(ICoreWebView2* view);
    void navigate_start_page();
    void on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
    void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    bool shows_own_page() const;
    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void on_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args);
    void fail(std::string reason);

    WebViewOptions options_;
    BridgeHost& bridge_;
    Hooks hooks_;
    HWND parent_ = nullptr;
    HMODULE loader_ = nullptr;
    CreateEnvironment create_ = nullptr;
    RECT bounds_{};
    bool visible_ = true;
    bool closed_ = false;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    // A renderer that dies right after each reload would otherwise be restarted without a pause.
    std::optional<std::chrono::steady_clock::time_point> last_reload_;
    bool reload_waiting_ = false;
    // Tells the tasks still waiting (a reload after a pause) that this object is gone.
    std::shared_ptr<WebView*> self_ = std::make_shared<WebView*>(this);
};

// The user's words for a view that could not be made, with the way to get the runtime.
std::string runtime_missing_text(std::string_view reason);

}  // namespace kiru::win32
