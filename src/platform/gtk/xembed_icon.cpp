#include "platform/gtk/xembed_icon.hpp"

#include <string>

#include "app/settings.hpp"
#include "platform/gtk/tray_image.hpp"

// GtkStatusIcon is deprecated since GTK 3.14 but is still the one XEmbed tray client GTK 3 offers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kiru::gtk {

namespace {

using app::TrayEvent;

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

XEmbedIcon::XEmbedIcon(const codec::RgbaImage& image, OnEvent on_event) : on_event_(std::move(on_event)) {
    auto pixbuf = to_pixbuf(image);
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf.get());
    icon_ = adopt(G_OBJECT(icon));
    const std::string id(app::tray_id);
    const std::string name(settings::product_name);
    gtk_status_icon_set_name(icon, id.c_str());
    gtk_status_icon_set_title(icon, name.c_str());
    gtk_status_icon_set_tooltip_text(icon, name.c_str());

    // Presses and releases are taken here, before GtkStatusIcon turns a press into "activate" or
    // "popup-menu": the icon acts on releases, and the menu opens on them.
    auto button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
        static_cast<XEmbedIcon*>(self)->on_event_(event_of(event), reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    };
    g_signal_connect(icon, "button-press-event", G_CALLBACK(button), this);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(button), this);
}

XEmbedIcon::~XEmbedIcon() {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_.get()), FALSE);
}

void XEmbedIcon::set_visible(bool visible) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_.get()), visible ? TRUE : FALSE);
}

}  // namespace kiru::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
