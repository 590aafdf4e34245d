#include "platform/gtk/window_drag.hpp"

#include <cmath>

#include "support/glib/owned.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "support/glib/guard.hpp"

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

// The move starts only once the pointer travels past the drag threshold with the button held.
bool WindowDrag::on_button_press(GdkEventButton* event) {
    press_.event.reset();
    press_.armed = event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
                   regions_.contains(event->x, event->y);
    if (press_.armed) {
        press_.button = event->button;
        press_.x_root = event->x_root;
        press_.y_root = event->y_root;
        press_.event.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    }
    return false;
}

bool WindowDrag::on_motion(GtkWidget* view, GdkEventMotion* event) {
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

gboolean WindowDrag::button_press_cb(GtkWidget*, GdkEventButton* event, gpointer self) {
    return glib::guarded("a button press", gboolean(FALSE),
                   [&]() -> gboolean { return static_cast<WindowDrag*>(self)->on_button_press(event); });
}

gboolean WindowDrag::button_release_cb(GtkWidget*, GdkEventButton*, gpointer self) {
    static_cast<WindowDrag*>(self)->press_.armed = false;
    return FALSE;
}

gboolean WindowDrag::motion_cb(GtkWidget* view, GdkEventMotion* event, gpointer self) {
    return glib::guarded("a pointer motion", gboolean(FALSE),
                   [&]() -> gboolean { return static_cast<WindowDrag*>(self)->on_motion(view, event); });
}

}  // namespace kiru::gtk
