#pragma once
// The desktop portal on the bus: its names, the bus it is reached on (the session bus, or in tests a bus at
// a given address), and what the bus's refusals mean.

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

inline constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* request_interface = "org.freedesktop.portal.Request";
inline constexpr const char* session_interface = "org.freedesktop.portal.Session";
inline constexpr const char* screenshot_interface = "org.freedesktop.portal.Screenshot";
inline constexpr const char* screencast_interface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";

// Blocks until connected; the error is GLib's description.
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

// `bus` connected as connect_portal_bus does, unless it still is.
inline Status keep_connected(glib::ObjectPtr<GDBusConnection>& bus, const std::string& address) {
    if (bus && !g_dbus_connection_is_closed(bus.get())) return Status::success();
    bus.reset();
    auto made = connect_portal_bus(address);
    if (!made) return make_error(made.error());
    bus = std::move(*made);
    return Status::success();
}

// Ends a request or a session of the portal's (`interface` is request_interface or session_interface):
// whatever it still asks its user goes off the screen. Not answered: should the portal not know the object,
// the error is nobody's concern, and the process may be ending.
inline void close_on_portal(GDBusConnection* bus, const std::string& path, const char* interface) {
    g_dbus_connection_call(bus, portal_name, path.c_str(), interface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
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
