#pragma once
// The bus the desktop portal is reached on: the session bus, or (tests) a bus at a given address. Blocks
// until connected; the error is GLib's description. And what the bus's refusals mean.

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "support/glib/owned.hpp"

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

// A call the bus refused because nobody there offers the interface: no portal service at all, or a portal
// without a backend for it (xdg-desktop-portal then does not export the interface).
inline bool means_no_portal(const GError* error) {
    glib::CharPtr name(g_dbus_error_get_remote_error(error));
    if (!name) return false;
    static constexpr const char* missing[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.UnknownInterface",
        "org.freedesktop.DBus.Error.UnknownObject",
    };
    return std::any_of(std::begin(missing), std::end(missing),
                       [&](const char* m) { return std::string_view(name.get()) == m; });
}

inline std::string describe_error(const GError* error) {
    glib::ErrorPtr copy(g_error_copy(error));
    glib::CharPtr name(g_dbus_error_get_remote_error(copy.get()));
    g_dbus_error_strip_remote_error(copy.get());
    std::string text = copy->message ? copy->message : "";
    if (name) text += std::string(" (") + name.get() + ")";
    return text;
}

}  // namespace kiru::portal
