#pragma once
// The one web view and what it is allowed: the page from the page's own origin and nothing else, no second
// window, no storage that outlives the run; the bridge script injected, its channels wired to the bridge,
// the drag areas and the microphone question. A page whose web process ends is loaded again. UI thread
// only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support/glib/owned.hpp"
#include "platform/gtk/bridge_channel.hpp"
#include "support/glib/loop.hpp"
#include "platform/gtk/microphone_permission.hpp"
#include "platform/gtk/window_drag.hpp"

namespace kiru::gtk {

class WebView {
  public:
    // `automation`: test builds only, where WebKitWebDriver drives the view and the page has mock capture
    // devices. The pieces outlive this object.
    WebView(bool automation, BridgeChannel& bridge, WindowDrag& drag, MicrophonePermission& microphone)
        : automation_(automation), bridge_(bridge), drag_(drag), microphone_(microphone) {}
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Makes the view, once, loading nothing yet. Its window takes it over; that window is the one a
    // WebDriver session's end closes.
    WebKitWebView* create();
    // The view's window is being destroyed, and the view with it.
    void forget() { view_ = nullptr; }
    // Null before create() and once forgotten.
    WebKitWebView* get() const { return view_; }

    void load_start_page();

  private:
    void make_context();
    void make_content();
    void connect(WebKitWebView* view);
    bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_web_process_terminated();

    const bool automation_;
    BridgeChannel& bridge_;
    WindowDrag& drag_;
    MicrophonePermission& microphone_;
    glib::ObjectPtr<WebKitWebContext> context_;
    glib::ObjectPtr<WebKitUserContentManager> content_;
    WebKitWebView* view_ = nullptr;  // owned by its window
    // A web process that dies right after each reload would otherwise be restarted without a pause.
    gint64 last_reload_ = 0;  // g_get_monotonic_time of the last reload after such an end; 0 for none
    glib::Timer reload_timer_;
};

}  // namespace kiru::gtk
