/*
 * Keeps one tray icon reachable by two routes: a StatusNotifierItem on the session bus, and an
 * XEmbed icon shown while no watcher has taken that item. Creation builds the parts and gives them
 * callbacks, through which watcher changes switch the XEmbed icon and refresh the remembered host
 * state. Clicks from both icons meet in one handler, which informs the behaviour first and then
 * opens the popup if the behaviour wants it.
 */
#include "platform/gtk/tray.hpp"

#include "platform/gtk/tray_image.hpp"

namespace kiru::gtk {

Tray::Tray(platform::Shell& shell, platform::TrayBehaviour& behaviour)
    : shell_(shell), behaviour_(behaviour) {}

Tray::~Tray() {
    // Another host may have been set since, or this tray never became one because creation failed;
    // either way that host stays.
    if (shell_.tray_host() == this) shell_.set_tray_host(nullptr);
}

Result<std::unique_ptr<Tray>> Tray::create(platform::Shell& shell, platform::TrayBehaviour& behaviour,
                                           std::string_view icon_png) {
    std::unique_ptr<Tray> tray(new Tray(shell, behaviour));
    platform::TrayBehaviour* b = &behaviour;
    auto on_item = [b](std::string_view id) { b->on_menu_item(id); };

    // Without a session bus there is no notification host to speak to; the XEmbed icon is the only way.
    GError* error = nullptr;
    tray->bus_ = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    glib::ErrorPtr no_bus(error);

    tray->popup_ = std::make_unique<TrayPopupMenu>(behaviour.menu(), on_item);
    if (tray->bus_) tray->dbus_menu_ = std::make_unique<DbusMenu>(behaviour.menu(), on_item);

    tray->image_ = tray_image_or_exit(icon_png);

    // The callbacks hold this raw pointer. It stays valid when the unique_ptr is returned, since
    // moving that does not move the Tray.
    Tray* t = tray.get();
    tray->xembed_manager_ = std::make_unique<XEmbedManagerWatch>([t] { t->host_changed(); });
    if (tray->bus_) {
        auto item = StatusNotifierItem::create(
            tray->bus_.get(), tray->image_, DbusMenu::object_path,
            {.on_event = [t](const platform::TrayEvent& e) { t->on_event(e, nullptr); },
             .on_watched =
                 [t](bool watched) {
                     t->use_xembed(!watched);
                     t->host_changed();
                 }});
        if (!item) return make_error(item.error());
        tray->item_ = std::move(item.value());
    }
    tray->use_xembed(!tray->item_ || !tray->item_->watched());
    // Set directly, not through host_changed(), so later changes are compared with the real
    // starting state.
    tray->host_present_ = tray->present();
    shell.set_tray_host(tray.get());
    return tray;
}

bool Tray::present() const {
    return (item_ && item_->watched()) || (xembed_manager_ && xembed_manager_->present());
}

void Tray::host_changed() {
    bool was = host_present_;
    host_present_ = present();
    // Only a change from present to absent is reported. If the watcher goes while an XEmbed
    // manager runs, present() stays true and nothing is reported.
    if (was && !host_present_) behaviour_.on_host_lost();
}

void Tray::on_event(const platform::TrayEvent& event, const GdkEvent* source) {
    behaviour_.on_event(event);
    if (!behaviour_.opens_menu(event)) return;
    // The XEmbed icon's button release carries the pointer; a notification host's Activate or ContextMenu
    // carries only the click's position on the screen. A host that draws the exported dbusmenu itself does so
    // without asking.
    if (source) {
        popup_->popup_at_pointer(source);
    } else {
        popup_->popup_at(static_cast<int>(event.x), static_cast<int>(event.y));
    }
}

void Tray::set_tooltip(std::string text) {
    tooltip_ = std::move(text);
    if (item_) item_->set_tooltip(tooltip_);
    if (xembed_) xembed_->set_tooltip(tooltip_);
}

// The XEmbed icon is made on first need and afterwards only hidden or shown, so the stored tooltip
// must be applied when it is made late.
void Tray::use_xembed(bool on) {
    if (on && !xembed_) {
        xembed_ = std::make_unique<XEmbedIcon>(
            image_, [this](const platform::TrayEvent& e, const GdkEvent* source) { on_event(e, source); });
        if (!tooltip_.empty()) xembed_->set_tooltip(tooltip_);
    }
    if (xembed_) xembed_->set_visible(on);
}

}  // namespace kiru::gtk
