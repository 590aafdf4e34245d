#pragma once
// Moving and resizing the borderless window by the page's areas, on GTK's side: the page's areas arrive on
// the script-message channel `kiruDrag`, and a press in a drag area that travels past the drag threshold
// hands the window to the window manager's move. A press there still goes to the page as usual, so that
// clicks and double clicks on a title bar work. A press in an edge zone is the window manager's resize at
// once and never reaches the page; the pointer there shows the edge's resize cursor. UI thread only.

#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/owned.hpp"
#include "platform/window_drag.hpp"
#include "support/glib/owned.hpp"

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
    bool on_button_press(GtkWidget* view, GdkEventButton* event);
    bool on_motion(GtkWidget* view, GdkEventMotion* event);
    // The pointer over `view` is in the zone of `edge`: its resize cursor shows; none: the page's own.
    void show_edge(GtkWidget* view, std::optional<platform::Edge> edge);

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
    // The edge whose cursor shows, and the page's cursor it replaced (WebKit sets that one only when the
    // page's cursor changes, so it is put back by hand).
    std::optional<platform::Edge> shown_edge_;
    glib::ObjectPtr<GdkCursor> page_cursor_;
};

}  // namespace kiru::gtk
