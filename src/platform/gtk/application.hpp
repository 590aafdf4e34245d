#pragma once
// The GTK + WebKitGTK window shell: the event loop, the one window `main` with its web view, the page served
// from compiled-in assets, and the script bridge's channel. Everything here runs on the UI thread (the
// thread that called init()), except Shell::post and Shell::exit_now.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/command_table.hpp"
#include "platform/glib/owned.hpp"
#include "platform/gtk/call_requests.hpp"
#include "platform/shell.hpp"

namespace kiru::gtk {

struct Options {
    // Test builds only: lets WebKitWebDriver drive the page and gives the page mock capture devices.
    bool automation = false;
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
    void set_command_table(const bridge::CommandTable* table) { table_ = table; }
    // Creates the window `main`, shown, centred, focused, loading the page.
    Status create_window();
    // Runs the event loop until the application ends; returns the exit code.
    int run();

    GtkWindow* gtk_window() const { return window_; }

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
    Status hide() override;
    Status set_keep_above(bool on) override;
    Status focus() override;

  private:
    struct Rect {
        double x, y, w, h;
        bool contains(double px, double py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    };

    WebKitWebView* create_web_view();
    void on_script_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_scheme_call(WebKitURISchemeRequest* request);
    void run_call(std::string name, std::string args, bridge::Reply reply);
    void load_start_page();
    void on_web_process_terminated();
    void on_drag_regions(JSCValue* message);
    bool in_drag_region(double x, double y) const;
    bool on_button_press(GdkEventButton* event);
    bool on_motion(GdkEventMotion* event);
    bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool on_permission_request(WebKitPermissionRequest* request);
    void ask_for_microphone(WebKitPermissionRequest* request);
    void answer_microphone_requests(bool allow);

    static gboolean button_press_cb(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean button_release_cb(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean motion_cb(GtkWidget*, GdkEventMotion*, gpointer);

    Options options_;
    const bridge::CommandTable* table_ = nullptr;
    CallRequests calls_{[this](std::string name, std::string args, bridge::Reply reply) {
                            run_call(std::move(name), std::move(args), std::move(reply));
                        },
                        [this](std::function<void()> task) { post(std::move(task)); }};
    glib::ObjectPtr<WebKitWebContext> context_;
    glib::ObjectPtr<WebKitUserContentManager> content_;
    GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* view_ = nullptr;
    bool loop_running_ = false;
    std::atomic<int> exit_code_{0};
    // A web process that dies right after each reload would otherwise be restarted without a pause.
    gint64 last_reload_ = 0;  // g_get_monotonic_time of the last reload after such an end; 0 for none
    guint reload_timer_ = 0;

    // The user's "allow" for the microphone holds for the rest of the run; a "deny" is asked again.
    bool microphone_allowed_ = false;
    GtkWidget* microphone_dialog_ = nullptr;  // owned by GTK's toplevel list until destroyed
    std::vector<glib::ObjectPtr<WebKitPermissionRequest>> microphone_requests_;

    std::vector<Rect> drag_;
    std::vector<Rect> no_drag_;
    struct Press {
        bool armed = false;
        guint button = 0;
        double x = 0, y = 0, x_root = 0, y_root = 0;
        guint32 time = 0;
        GdkEvent* event = nullptr;  // a copy, for the release the page gets when the move starts
    } press_;
};

}  // namespace kiru::gtk
