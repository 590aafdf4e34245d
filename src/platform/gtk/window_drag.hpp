#pragma once
// Moving the borderless window by the page's drag areas, on GTK's side: the page's areas arrive on the
// script-message channel `kiruDrag`, and a press in one of them that travels past the drag threshold hands
// the window to the window manager's move. A press there still goes to the page as usual, so that clicks
// and double clicks on a title bar work. UI thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/owned.hpp"
#include "platform/window_drag.hpp"

namespace kiru::gtk {

class WindowDrag {
  public:
    // The script-message channel's name, as webkit_channel.js posts to it.
    static constexpr const char* regions_channel = "kiruDrag";

    WindowDrag() = default;
    WindowDrag(const WindowDrag&) = delete;
    WindowDrag& operator=(const WindowDrag&) = delete;

    // Follows the pointer on `view`, which must live in a toplevel window; for as long as the view lives.
    void watch(WebKitWebView* view);

    // A message on `regions_channel`; `view` is the host's web view (null once it is gone): only its own
    // page says where the drag areas are.
    void on_regions(WebKitWebView* view, JSCValue* message);

  private:
    bool on_button_press(GdkEventButton* event);
    bool on_motion(GtkWidget* view, GdkEventMotion* event);

    static gboolean button_press_cb(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean button_release_cb(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean motion_cb(GtkWidget*, GdkEventMotion*, gpointer);

    platform::DragRegions regions_;
    // The press that may become a move.
    struct Press {
        bool armed = false;
        guint button = 0;
        double x_root = 0, y_root = 0;
        EventPtr event;  // a copy, for the release the page gets when the move starts
    } press_;
};

}  // namespace kiru::gtk
