#include "platform/gtk/xembed_icon.hpp"

#include <string>

#include <gdk/gdkx.h>

#include "config/settings.hpp"
#include "platform/gtk/tray_image.hpp"
#include "support/glib/guard.hpp"

// GtkStatusIcon is deprecated since GTK 3.14 but is still the one XEmbed tray client GTK 3 offers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kiru::gtk {

namespace {

using platform::TrayEvent;

// The selection a tray manager owns on screen n, after the system tray protocol.
std::string manager_selection(GdkDisplay* display) {
    return "_NET_SYSTEM_TRAY_S" +
           std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
}

TrayEvent::Button button_of(guint button) {
    switch (button) {
        case GDK_BUTTON_PRIMARY:
            return TrayEvent::Button::left;
        case GDK_BUTTON_SECONDARY:
            return TrayEvent::Button::right;
        default:
            return TrayEvent::Button::middle;
    }
}

TrayEvent event_of(const GdkEventButton* e) {
    TrayEvent out;
    out.button = button_of(e->button);
    out.x = e->x_root;
    out.y = e->y_root;
    switch (e->type) {
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
            out.kind = TrayEvent::Kind::double_click;
            out.state = TrayEvent::State::pressed;
            break;
        case GDK_BUTTON_RELEASE:
            out.state = TrayEvent::State::released;
            break;
        default:
            out.state = TrayEvent::State::pressed;
            break;
    }
    return out;
}

}  // namespace

XEmbedManagerWatch::XEmbedManagerWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    // A clipboard object for the manager's selection makes GDK ask the X server (XFixes) for every change of
    // its owner, and hands each one over as "owner-change".
    selection_ =
        gtk_clipboard_get_for_display(display, gdk_atom_intern(manager_selection(display).c_str(), FALSE));
    handler_ =
        g_signal_connect(selection_, "owner-change", G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                             glib::guarded("tray host change", [&] {
                                 auto* watch = static_cast<XEmbedManagerWatch*>(self);
                                 if (watch->on_change_) watch->on_change_();
                             });
                         }),
                         this);
}

XEmbedManagerWatch::~XEmbedManagerWatch() {
    if (handler_) g_signal_handler_disconnect(selection_, handler_);
}

bool XEmbedManagerWatch::present() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!selection_ || !display) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(
               x, gdk_x11_get_xatom_by_name_for_display(display, manager_selection(display).c_str())) != None;
}

XEmbedIcon::XEmbedIcon(const codec::RgbaImage& image, OnEvent on_event) : on_event_(std::move(on_event)) {
    auto pixbuf = to_pixbuf(image);
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf.get());
    icon_ = glib::adopt(G_OBJECT(icon));
    const std::string id(settings::tray_id);
    const std::string name(settings::product_name);
    gtk_status_icon_set_name(icon, id.c_str());
    gtk_status_icon_set_title(icon, name.c_str());
    gtk_status_icon_set_tooltip_text(icon, name.c_str());

    // Presses and releases are taken here, before GtkStatusIcon turns a press into "activate" or
    // "popup-menu": the icon acts on releases, and the menu opens on them.
    auto button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
        glib::guarded("tray icon click", [&] {
            static_cast<XEmbedIcon*>(self)->on_event_(event_of(event), reinterpret_cast<GdkEvent*>(event));
        });
        return TRUE;
    };
    g_signal_connect(icon, "button-press-event", G_CALLBACK(button), this);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(button), this);
}

XEmbedIcon::~XEmbedIcon() {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_.get()), FALSE);
}

void XEmbedIcon::set_tooltip(const std::string& text) {
    gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon_.get()), text.c_str());
}

void XEmbedIcon::set_visible(bool visible) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_.get()), visible ? TRUE : FALSE);
}

}  // namespace kiru::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
