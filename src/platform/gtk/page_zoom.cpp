/*
 * Catches zoom keys on the web view before WebKit handles them and applies the next zoom level to
 * that view. A key is matched by the symbol it typed and, failing that, by its symbol in the first
 * layout. No state is kept here: the current level is read back from the view at each press.
 */
#include "platform/gtk/page_zoom.hpp"

#include <optional>

#include <gtk/gtk.h>

#include "platform/page_zoom.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gtk::page_zoom {

namespace {

// With Shift held, a US layout types plus, underscore and parenright on these keys; KP_Insert is
// the keypad's 0 without Num Lock.
std::optional<platform::ZoomStep> step_of(guint keyval) {
    switch (keyval) {
        case GDK_KEY_equal:
        case GDK_KEY_plus:
        case GDK_KEY_KP_Add:
            return platform::ZoomStep::larger;
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_KP_Subtract:
            return platform::ZoomStep::smaller;
        case GDK_KEY_0:
        case GDK_KEY_parenright:
        case GDK_KEY_KP_0:
        case GDK_KEY_KP_Insert:
            return platform::ZoomStep::reset;
        default:
            return std::nullopt;
    }
}

// The key's symbol in the first layout (group 0), which holds the Latin one on every desktop the program
// runs on, so that the same physical keys zoom whatever layout is active.
guint base_keyval(GdkEventKey* event) {
    guint keyval = event->keyval;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    guint base = 0;
    if (keymap &&
        gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode,
                                            static_cast<GdkModifierType>(event->state & GDK_SHIFT_MASK), 0,
                                            &base, nullptr, nullptr, nullptr)) {
        keyval = base;
    }
    return keyval;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    return glib::guarded("a zoom key", gboolean(FALSE), [&]() -> gboolean {
        constexpr auto mods = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
        // Shift and the lock keys are left out of the mask, so they don't matter, while Ctrl+Alt
        // or Ctrl+Super is passed on.
        if ((event->state & mods) != GDK_CONTROL_MASK) return FALSE;
        auto step = step_of(event->keyval);
        if (!step) step = step_of(base_keyval(event));
        if (!step) return FALSE;
        auto* view = WEBKIT_WEB_VIEW(widget);
        webkit_web_view_set_zoom_level(view,
                                       platform::next_zoom(webkit_web_view_get_zoom_level(view), *step));
        // TRUE ends the signal before WebKit's own handler, so the page gets no key event.
        return TRUE;
    });
}

}  // namespace

void watch(WebKitWebView* view) {
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
}

}  // namespace kiru::gtk::page_zoom
