/*
 * Turns key presses from anywhere on the X display into calls of the bound functions. grab()
 * translates each accelerator into a keycode and X modifiers, grabs it on the root window once per
 * lock-key combination, and records it in grabbed_. One GDK filter on the root window then matches
 * incoming key events against those records. The destructor undoes both, rebuilding the same
 * combinations from ignored_.
 */
#include "platform/gtk/global_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "support/glib/guard.hpp"

namespace kiru::gtk {

namespace {

// The masks grabs are made with, and the ones a key's state is compared on.
constexpr unsigned compared = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Maps GDK's modifiers to X's and drops the others; Super and Mod4 both become Mod4Mask.
// "<Control><Alt>k" gives ControlMask | Mod1Mask, 4 | 8 = 12.
unsigned x_modifiers(GdkModifierType gdk) {
    unsigned x = 0;
    if (gdk & GDK_SHIFT_MASK) x |= ShiftMask;
    if (gdk & GDK_CONTROL_MASK) x |= ControlMask;
    if (gdk & GDK_MOD1_MASK) x |= Mod1Mask;
    if (gdk & (GDK_SUPER_MASK | GDK_MOD4_MASK)) x |= Mod4Mask;
    return x;
}

// Every combination of the lock modifiers, so that a grab holds with Num Lock or Caps Lock on.
std::vector<unsigned> lock_variants(unsigned locks) {
    std::vector<unsigned> variants{0};
    // Each lock bit doubles the list: with Caps Lock as 2 and Num Lock as 16, {0} becomes {0, 2},
    // then {0, 2, 16, 18}. The test for 0 ends the loop should the shift push the bit off the top.
    for (unsigned bit = 1; bit != 0 && bit <= locks; bit <<= 1) {
        if (!(locks & bit)) continue;
        // `n` is fixed before the list grows, so entries added in this round are not visited
        // again.
        for (std::size_t i = 0, n = variants.size(); i < n; ++i) variants.push_back(variants[i] | bit);
    }
    return variants;
}

}  // namespace

GlobalKeys::~GlobalKeys() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const Window root = DefaultRootWindow(x);
    for (const Grabbed& g : grabbed_) {
        for (unsigned variant : lock_variants(ignored_))
            XUngrabKey(x, g.keycode, g.modifiers | variant, root);
    }
    if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), &GlobalKeys::filter, this);
}

std::vector<std::string> GlobalKeys::grab(std::vector<Binding> bindings) {
    std::vector<std::string> refused;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        for (const Binding& b : bindings) refused.push_back(b.accelerator + ": no X11 display");
        return refused;
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const Window root = DefaultRootWindow(x);
    // Num Lock has no fixed modifier bit in X, so the bit is asked of the current keyboard
    // mapping.
    ignored_ = LockMask | XkbKeysymToModifiers(x, XK_Num_Lock);
    const auto variants = lock_variants(ignored_);
    for (Binding& b : bindings) {
        guint keyval = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(b.accelerator.c_str(), &keyval, &mods);
        // A keyval of 0 means the accelerator did not parse; a keycode of 0 means the keyboard has
        // no key for it. Both end in the same refusal.
        const KeyCode keycode = keyval ? XKeysymToKeycode(x, keyval) : 0;
        if (!keycode) {
            refused.push_back(b.accelerator + ": no such key on this keyboard");
            continue;
        }
        const unsigned modifiers = x_modifiers(mods);
        // Another client's grab of the same key is a BadAccess, which arrives asynchronously: trapped and
        // waited for here, so that it is this key's and not fatal.
        gdk_x11_display_error_trap_push(display);
        for (unsigned variant : variants)
            XGrabKey(x, keycode, modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
        if (gdk_x11_display_error_trap_pop(display) != 0) {
            // Some variants may have been granted before another was denied. All are released, so
            // a refused binding holds no key, and errors from this release are ignored.
            gdk_x11_display_error_trap_push(display);
            for (unsigned variant : variants) XUngrabKey(x, keycode, modifiers | variant, root);
            gdk_x11_display_error_trap_pop_ignored(display);
            refused.push_back(b.accelerator + ": another program holds this key");
            continue;
        }
        grabbed_.push_back({keycode, modifiers, std::move(b.run)});
    }
    if (!grabbed_.empty() && !filtering_) {
        gdk_window_add_filter(gdk_get_default_root_window(), &GlobalKeys::filter, this);
        filtering_ = true;
    }
    return refused;
}

GdkFilterReturn GlobalKeys::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    auto& keys = *static_cast<GlobalKeys*>(self);
    const XKeyEvent& key = event->xkey;
    for (Grabbed& g : keys.grabbed_) {
        if (static_cast<int>(key.keycode) != g.keycode) continue;
        if (event->type == KeyRelease) {
            g.down = false;
            return GDK_FILTER_REMOVE;
        }
        // Lock bits are masked off before comparing: Ctrl+Alt with Num Lock as 16 arrives as 28,
        // and 28 & compared is 12, the value stored by grab().
        if ((key.state & compared) != g.modifiers) continue;
        if (g.down) return GDK_FILTER_REMOVE;
        g.down = true;
        glib::guarded("a global shortcut", g.run);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace kiru::gtk
