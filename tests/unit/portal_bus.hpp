#pragma once
// What the portal's tests share: a private session bus for each suite, and a connection on it that takes the
// desktop portal's name, as a fake portal does.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace kiru::testing {

struct PrivateBusTest : ::testing::Test {
    static inline GTestDBus* test_bus = nullptr;
    static void SetUpTestSuite() {
        test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(test_bus);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(test_bus);
        g_object_unref(test_bus);
    }

    std::string address = g_test_dbus_get_bus_address(test_bus);
};

inline GDBusConnection* connect_to(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// RequestName's answer for org.freedesktop.portal.Desktop (1: it is ours), or 0 when the call failed.
inline guint32 own_portal_name(GDBusConnection* bus) {
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 reply = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
    }
    return reply;
}

// Given up before the next fake asks for it.
inline void release_portal_name(GDBusConnection* bus) {
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (released) g_variant_unref(released);
}

}  // namespace kiru::testing
