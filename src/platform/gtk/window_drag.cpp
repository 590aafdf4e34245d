#include "platform/gtk/window_drag.hpp"

#include <cmath>

#include "platform/gtk/asset_scheme.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

void WindowDrag::watch(WebKitWebView* view) {
    gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                                GDK_POINTER_MOTION_MASK | GDK_BUTTON1_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(button_press_cb), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(button_release_cb), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(motion_cb), this);
}

void WindowDrag::on_regions(WebKitWebView* view, JSCValue* message) {
    if (!asset_scheme::shows_own_page(view) || !jsc_value_is_string(message)) return;
    glib::CharPtr text(jsc_value_to_string(message));
    // A message that is not the page's areas leaves the last ones in place.
    (void)regions_.update(text.get());
}

namespace {

GdkWindowEdge gdk_edge(platform::Edge edge) {
    switch (edge) {
        case platform::Edge::north_west:
            return GDK_WINDOW_EDGE_NORTH_WEST;
        case platform::Edge::north:
            return GDK_WINDOW_EDGE_NORTH;
        case platform::Edge::north_east:
            return GDK_WINDOW_EDGE_NORTH_EAST;
        case platform::Edge::west:
            return GDK_WINDOW_EDGE_WEST;
        case platform::Edge::east:
            return GDK_WINDOW_EDGE_EAST;
        case platform::Edge::south_west:
            return GDK_WINDOW_EDGE_SOUTH_WEST;
        case platform::Edge::south:
            return GDK_WINDOW_EDGE_SOUTH;
        case platform::Edge::south_east:
            break;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

const char* cursor_name(platform::Edge edge) {
    switch (edge) {
        case platform::Edge::north_west:
            return "nw-resize";
        case platform::Edge::north:
            return "n-resize";
        case platform::Edge::north_east:
            return "ne-resize";
        case platform::Edge::west:
            return "w-resize";
        case platform::Edge::east:
            return "e-resize";
        case platform::Edge::south_west:
            return "sw-resize";
        case platform::Edge::south:
            return "s-resize";
        case platform::Edge::south_east:
            break;
    }
    return "se-resize";
}

// The page's areas are in CSS pixels, which the zoom (Ctrl+=) makes larger on the screen.
double zoom_of(GtkWidget* view) {
    double zoom = WEBKIT_IS_WEB_VIEW(view) ? webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) : 1.0;
    return zoom > 0 ? zoom : 1.0;
}

// The edge a press at the view's (x, y) would resize from: none while the window is maximised, tiled or full
// screen, where a framed window has no border to grab either.
std::optional<platform::Edge> edge_for(const platform::DragRegions& regions, GtkWidget* view, double x,
                                       double y) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    GdkWindow* window = GTK_IS_WINDOW(toplevel) ? gtk_widget_get_window(toplevel) : nullptr;
    if (!window || !gtk_window_get_resizable(GTK_WINDOW(toplevel))) return std::nullopt;
    constexpr auto fixed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    if (gdk_window_get_state(window) & fixed) return std::nullopt;
    double zoom = zoom_of(view);
    return regions.edge_at(x / zoom, y / zoom);
}

}  // namespace

void WindowDrag::show_edge(GtkWidget* view, std::optional<platform::Edge> edge) {
    if (edge == shown_edge_) return;
    GdkWindow* window = gtk_widget_get_window(view);
    if (!window) return;
    if (!shown_edge_) {
        GdkCursor* page = gdk_window_get_cursor(window);
        page_cursor_ = page ? glib::retain(page) : nullptr;
    }
    shown_edge_ = edge;
    if (edge) {
        auto cursor =
            glib::adopt(gdk_cursor_new_from_name(gdk_window_get_display(window), cursor_name(*edge)));
        gdk_window_set_cursor(window, cursor.get());
    } else {
        gdk_window_set_cursor(window, page_cursor_.get());
        page_cursor_.reset();
    }
}

// The move starts only once the pointer travels past the drag threshold with the button held; a resize
// starts at the press, as on a window's border.
bool WindowDrag::on_button_press(GtkWidget* view, GdkEventButton* event) {
    press_.event.reset();
    press_.armed = false;
    if (event->button == GDK_BUTTON_PRIMARY) {
        if (auto edge = edge_for(regions_, view, event->x, event->y)) {
            // The second press of a double click on the border is the border's too, not the page's.
            if (event->type == GDK_BUTTON_PRESS) {
                gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(view)), gdk_edge(*edge),
                                             static_cast<gint>(event->button),
                                             static_cast<gint>(event->x_root),
                                             static_cast<gint>(event->y_root), event->time);
            }
            return true;
        }
    }
    double zoom = zoom_of(view);
    press_.armed = event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
                   regions_.contains(event->x / zoom, event->y / zoom);
    if (press_.armed) {
        press_.button = event->button;
        press_.x_root = event->x_root;
        press_.y_root = event->y_root;
        press_.event.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    }
    return false;
}

bool WindowDrag::on_motion(GtkWidget* view, GdkEventMotion* event) {
    if (!(event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))) {
        auto edge = edge_for(regions_, view, event->x, event->y);
        show_edge(view, edge);
        // Kept from the page there: WebKit would put its own cursor back over the resize one.
        if (edge) return true;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    if (!press_.armed || !GTK_IS_WINDOW(toplevel)) return false;
    GtkWindow* window = GTK_WINDOW(toplevel);
    if (!(event->state & GDK_BUTTON1_MASK)) {
        press_.armed = false;
        return false;
    }
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::hypot(event->x_root - press_.x_root, event->y_root - press_.y_root) < threshold) return false;
    press_.armed = false;
    // The window manager takes the pointer from here and the page would never see the button go up.
    if (press_.event) {
        EventPtr release(gdk_event_copy(press_.event.get()));
        release->type = GDK_BUTTON_RELEASE;
        release->button.time = event->time;
        gtk_widget_event(view, release.get());
    }
    // From the press point, so the window keeps the pointer's offset and follows the whole way.
    gtk_window_begin_move_drag(window, static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                               static_cast<gint>(press_.y_root), event->time);
    return true;
}

gboolean WindowDrag::button_press_cb(GtkWidget* view, GdkEventButton* event, gpointer self) {
    return glib::guarded("a button press", gboolean(FALSE), [&]() -> gboolean {
        return static_cast<WindowDrag*>(self)->on_button_press(view, event);
    });
}

gboolean WindowDrag::button_release_cb(GtkWidget*, GdkEventButton*, gpointer self) {
    static_cast<WindowDrag*>(self)->press_.armed = false;
    return FALSE;
}

gboolean WindowDrag::motion_cb(GtkWidget* view, GdkEventMotion* event, gpointer self) {
    return glib::guarded("a pointer motion", gboolean(FALSE), [&]() -> gboolean {
        return static_cast<WindowDrag*>(self)->on_motion(view, event);
    });
}

}  // namespace kiru::gtk
