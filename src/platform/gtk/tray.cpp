#include "platform/gtk/tray.hpp"

#include "platform/gtk/tray_image.hpp"

namespace kiru::gtk {

Tray::Tray(platform::Shell& shell) : shell_(shell) {}

Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(platform::Shell& shell, std::string_view icon_png) {
    std::unique_ptr<Tray> tray(new Tray(shell));
    platform::Shell* s = &shell;
    auto on_item = [s](std::string_view id) { app::on_tray_menu_item(*s, id); };

    // Without a session bus there is no notification host to speak to; the XEmbed icon is the only way.
    GError* error = nullptr;
    tray->bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    g_clear_error(&error);

    tray->popup_ = std::make_unique<TrayPopupMenu>(on_item);
    if (tray->bus_) tray->dbus_menu_ = std::make_unique<DbusMenu>(on_item);

    tray->image_ = tray_image_or_exit(icon_png);

    if (tray->bus_) {
        Tray* t = tray.get();
        auto item =
            StatusNotifierItem::create(tray->bus_.get(), tray->image_, DbusMenu::object_path,
                                       {.on_event = [t](const app::TrayEvent& e) { t->on_event(e, nullptr); },
                                        .on_context_menu = [t](int x, int y) { t->popup_->popup_at(x, y); },
                                        .on_watched = [t](bool watched) { t->use_xembed(!watched); }});
        if (!item) return make_error(item.error());
        tray->item_ = std::move(item.value());
    }
    tray->use_xembed(!tray->item_ || !tray->item_->watched());
    return tray;
}

void Tray::on_event(const app::TrayEvent& event, const GdkEvent* source) {
    app::on_tray_event(shell_, event);
    // A notification host draws the item's menu itself from the exported dbusmenu (or asks for the popup
    // through ContextMenu); the XEmbed icon opens it here, on the button release that carries the pointer.
    if (source && app::tray_event_opens_menu(event)) popup_->popup_at_pointer(source);
}

void Tray::use_xembed(bool on) {
    if (on && !xembed_) {
        xembed_ = std::make_unique<XEmbedIcon>(
            image_, [this](const app::TrayEvent& e, const GdkEvent* source) { on_event(e, source); });
    }
    if (xembed_) xembed_->set_visible(on);
}

}  // namespace kiru::gtk
