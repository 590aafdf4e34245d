/*
 * Registers a GApplication under the program's identifier and lets the outcome decide the role:
 * the first instance serves requests, a later one forwards its own and reports that. The
 * constructor builds the application and connects its signals; the bus is contacted in claim().
 * Handlers are looked up when a signal fires, so they can be set after construction. The signals
 * carry a raw pointer to this object, which must stay at its address while they can fire.
 */
#include "platform/gtk/single_instance.hpp"

#include <string>

#include "config/settings.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gtk {

SingleInstance::SingleInstance(std::span<const std::string_view> actions, bool unique) {
    const std::string id(settings::identifier);
    // Not D-Bus activatable: a desktop action of a Kiru not running starts it through its Exec line.
    app_ = glib::adopt(
        g_application_new(id.c_str(), unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE));
    for (std::string_view name : actions) {
        auto action = glib::adopt(g_simple_action_new(std::string(name).c_str(), nullptr));
        g_signal_connect(action.get(), "activate",
                         G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                             glib::guarded("a desktop action", [&] {
                                 auto& me = *static_cast<SingleInstance*>(self);
                                 if (me.on_action_) me.on_action_(g_action_get_name(G_ACTION(a)));
                             });
                         }),
                         this);
        // The map takes its own reference, so the action outlives the local pointer.
        g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
    }
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         glib::guarded("an activation", [&] {
                             auto& me = *static_cast<SingleInstance*>(self);
                             if (me.on_activate_) me.on_activate_();
                         });
                     }),
                     this);
}

Result<SingleInstance::Role> SingleInstance::claim(std::optional<std::string_view> action,
                                                   std::string& refusal) {
    GError* error = nullptr;
    const bool registered = g_application_register(app_.get(), nullptr, &error);
    glib::ErrorPtr owned(error);
    if (!registered) {
        // Copied, because the message is freed with the GError on return.
        refusal = error ? error->message : "the session bus refused the registration";
        return Role::alone;
    }
    // A non-unique application is never remote, so it gets this role even beside others.
    if (!g_application_get_is_remote(app_.get())) return Role::first;

    if (action) {
        const std::string name(*action);
        // Activation returns nothing, so an unknown name has to be caught here to become an error.
        if (!g_action_group_has_action(G_ACTION_GROUP(app_.get()), name.c_str()))
            return make_error("the running Kiru has no action " + name);
        g_action_group_activate_action(G_ACTION_GROUP(app_.get()), name.c_str(), nullptr);
    } else {
        g_application_activate(app_.get());
    }
    // Both go out asynchronously: they must have left before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_.get())) {
        GError* flush_error = nullptr;
        g_dbus_connection_flush_sync(bus, nullptr, &flush_error);
        glib::ErrorPtr flush_owned(flush_error);
        if (flush_error)
            return make_error(std::string("cannot reach the running Kiru: ") + flush_error->message);
    }
    return Role::forwarded;
}

}  // namespace kiru::gtk
