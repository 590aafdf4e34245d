/*
 * Builds a one-level dbusmenu tree, with one child under an unlabelled root for each tray item,
 * and serves it from object_path. A host's activation comes back as a signal on the child, whose
 * handler reads the identifier stored there and hands it to on_item_. The handlers carry a bare
 * `this`, so they depend on the DbusMenu staying at its address.
 */
#include "platform/gtk/dbus_menu.hpp"

#include <string>

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "support/glib/guard.hpp"

namespace kiru::gtk {

namespace {
constexpr const char* item_id_key = "kiru-tray-item";
}

DbusMenu::DbusMenu(std::span<const platform::TrayMenuItem> items, OnItem on_item)
    : on_item_(std::move(on_item)) {
    root_ = glib::adopt(dbusmenu_menuitem_new());
    for (const auto& item : items) {
        auto child = glib::adopt(dbusmenu_menuitem_new());
        // The temporary string supplies the terminating NUL and lives until this call returns.
        dbusmenu_menuitem_property_set(child.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       std::string(item.text).c_str());
        dbusmenu_menuitem_property_set_bool(child.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(child.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        // The identifiers are string literals that live as long as the program.
        g_object_set_data(G_OBJECT(child.get()), item_id_key, const_cast<char*>(item.id.data()));
        g_signal_connect(child.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                             glib::guarded("tray menu", [&] {
                                 // Only the pointer was stored, so on_item_ receives a view whose
                                 // length is counted up to the first NUL.
                                 auto* id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(mi), item_id_key));
                                 static_cast<DbusMenu*>(self)->on_item_(id);
                             });
                         }),
                         this);
        dbusmenu_menuitem_child_append(root_.get(), child.get());  // takes its own reference
    }
    server_ = glib::adopt(dbusmenu_server_new(object_path));
    dbusmenu_server_set_root(server_.get(), root_.get());
}

}  // namespace kiru::gtk
