#pragma once
// The bus the desktop portal is reached on: the session bus, or (tests) a bus at a given address. Blocks
// until connected; the error is GLib's description.

#include <gio/gio.h>

#include <string>

#include "base/result.hpp"
#include "platform/glib/owned.hpp"

namespace kiru::portal {

inline Result<glib::ObjectPtr<GDBusConnection>> connect_portal_bus(const std::string& address) {
    GError* raw = nullptr;
    GDBusConnection* bus =
        address.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)
            : g_dbus_connection_new_for_address_sync(
                  address.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &raw);
    glib::ErrorPtr error(raw);
    if (!bus) return make_error(error && error->message ? error->message : "no bus");
    return glib::adopt(bus);
}

}  // namespace kiru::portal
