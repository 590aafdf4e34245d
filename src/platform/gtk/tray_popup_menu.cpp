/*
 * Builds a GTK menu once from the given items and opens it on request, at an event's pointer or at
 * a root-window point. Each entry carries its identifier as object data, which its activate
 * handler reads back and hands to the callback.
 */
#include "platform/gtk/tray_popup_menu.hpp"

#include <string>

#include "support/glib/guard.hpp"

namespace kiru::gtk {

namespace {
constexpr const char* item_id_key = "kiru-tray-item";
}

TrayPopupMenu::TrayPopupMenu(std::span<const platform::TrayMenuItem> items, OnItem on_item)
    : on_item_(std::move(on_item)) {
    held_.reset(G_OBJECT(g_object_ref_sink(gtk_menu_new())));
    menu_ = GTK_MENU(held_.get());
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        // The identifiers are string literals that live as long as the program.
        g_object_set_data(G_OBJECT(widget), item_id_key, const_cast<char*>(item.id.data()));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                             glib::guarded("tray menu", [&] {
                                 auto* id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(w), item_id_key));
                                 static_cast<TrayPopupMenu*>(self)->on_item_(id);
                             });
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));
}

TrayPopupMenu::~TrayPopupMenu() {
    // Members are destroyed after this body, so held_ still keeps the menu alive during the call.
    gtk_widget_destroy(GTK_WIDGET(menu_));
}

void TrayPopupMenu::popup_at_pointer(const GdkEvent* trigger) {
    gtk_menu_popup_at_pointer(menu_, trigger);
}

void TrayPopupMenu::popup_at(int x, int y) {
    // With both gravities north-west, a click at (300, 20) puts the menu's top left corner there,
    // if it fits on the screen.
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(menu_, gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace kiru::gtk
