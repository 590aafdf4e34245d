/*
 * Exports a tray icon as a D-Bus object and keeps it registered with whichever process owns the
 * watcher name. create() exports the object, settles its bus name, tries one blocking registration
 * and then watches the watcher's name, so that later owners get an asynchronous one. Both ways end
 * in set_watcher(), which reports a change of presence to the on_watched handler. Hosts read the
 * icon through get_property() and send clicks through call_method(), which turns them into tray
 * events. The callbacks hold a raw pointer to the item, so the destructor must detach them.
 */
#include "platform/gtk/status_notifier_item.hpp"

#include <unistd.h>

#include <cstring>

#include "config/settings.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gtk {

namespace {

// Serves both as the bus name to call and as the interface of the call, which the watcher spells
// alike.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Must equal the interface name in the XML below, or the lookup finds nothing to export.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// A watcher answers at once; one that hangs must not hold up the start for long.
constexpr int register_timeout_ms = 2000;

// GDBus checks calls and property reads against this description, so the handlers see only what is
// declared here. A type changed here needs the same change in get_property().
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The result is borrowed from the static node and must not be unreferenced by the caller.
GDBusInterfaceInfo* item_interface_info() {
    // Parsed once and kept for the life of the process, like the item itself.
    static Handle<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(introspection_xml, nullptr));
    return g_dbus_node_info_lookup_interface(node.get(), item_interface);
}

// An array without children has nothing to infer its type from, so the element type is spelled
// out.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// A string_view need not end in a zero byte, so its exact length is copied with a terminator
// added; the variant then owns that copy.
GVariant* text(std::string_view s) {
    return g_variant_new_take_string(g_strndup(s.data(), s.size()));
}

std::string error_text(GError* error) {
    return error ? error->message : "unknown error";
}

}  // namespace

// The pixels are converted once, here, and the same bytes serve every later read of the icon.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const codec::RgbaImage& image,
                                       const char* menu_path, Handlers handlers)
    : bus_(glib::retain(bus)),
      argb_(codec::to_argb32_network_order(image)),
      width_(image.width),
      height_(image.height),
      menu_path_(menu_path),
      handlers_(std::move(handlers)),
      cancel_(glib::adopt(g_cancellable_new())) {}

// A registration still under way finishes after the item is gone. Cancelling makes it end without
// a reply, and its callback then returns before touching the item. The two ids are 0 when create()
// failed before obtaining them, and are then skipped.
StatusNotifierItem::~StatusNotifierItem() {
    g_cancellable_cancel(cancel_.get());
    if (name_watch_) g_bus_unwatch_name(name_watch_);
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus,
                                                                       const codec::RgbaImage& image,
                                                                       const char* menu_path,
                                                                       Handlers handlers) {
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(bus, image, menu_path, std::move(handlers)));
    // On failure the unique_ptr destroys the item, and the destructor withdraws the object if it
    // was already exported.
    if (auto exported = item->export_item(); !exported) return make_error(exported.error());
    // Done before the watch starts, so that watcher_ already names the current owner when the
    // watch first reports it.
    item->register_sync();
    // Panels restart, and some start after the programs of the session: register again whenever a
    // watcher takes the name.
    item->name_watch_ = g_bus_watch_name_on_connection(
        bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
            glib::guarded("tray: a watcher appeared", [&] {
                auto* it = static_cast<StatusNotifierItem*>(self);
                // The watch also reports an owner that was there from the start. If
                // register_sync() stored ":1.42" and the watch reports ":1.42", nothing is sent; a
                // restarted panel that appears as ":1.57" differs and gets a registration.
                if (it->watcher_ != owner) it->register_async(owner);
            });
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            glib::guarded("tray: the watcher went",
                          [&] { static_cast<StatusNotifierItem*>(self)->set_watcher(""); });
        },
        item.get(), nullptr);
    return item;
}

void StatusNotifierItem::set_tooltip(std::string title) {
    // Stored before the signal goes out: NewToolTip carries no text, and hosts react by reading
    // the ToolTip property again.
    tooltip_ = std::move(title);
    g_dbus_connection_emit_signal(bus_.get(), nullptr, object_path, item_interface, "NewToolTip", nullptr,
                                  nullptr);
}

Status StatusNotifierItem::export_item() {
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
            GDBusMethodInvocation* invocation, gpointer self) {
            // Every method call is answered: a failure here is the caller's error, never a hang or an end.
            try {
                static_cast<StatusNotifierItem*>(self)->call_method(method, args, invocation);
            } catch (const std::exception& e) {
                g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                              e.what());
            } catch (...) {
                g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                              "unknown failure");
            }
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer self) -> GVariant* {
            return glib::guarded("tray: a property", static_cast<GVariant*>(nullptr), [&] {
                return static_cast<StatusNotifierItem*>(self)->get_property(property);
            });
        },
        nullptr,
        {}};
    GError* error = nullptr;
    // The object is exported before its name is requested, so a host that sees the name finds
    // something behind it. An id of 0 means failure.
    registration_ = g_dbus_connection_register_object(bus_.get(), object_path, item_interface_info(), &vtable,
                                                      this, nullptr, &error);
    if (!registration_) {
        glib::ErrorPtr owned(error);
        return make_error("cannot export the tray icon: " + error_text(error));
    }

    // Hosts find the item by a name of its own, in the form they expect.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // The name holds the process id, so process 4321 asks for "org.kde.StatusNotifierItem-4321-1".
    // The call blocks, since the registration that follows must send the final name.
    glib::VariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
        glib::ErrorPtr owned(error);
        return make_error("cannot name the tray icon on the session bus: " + error_text(error));
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    // Without queueing, the bus answers 3 when another connection holds the name and 4 when this
    // one already does; both lead to the unique name.
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        // Someone holds the name already; the connection's own unique name serves as well.
        bus_name_ = g_dbus_connection_get_unique_name(bus_.get());
    }
    return Status::success();
}

// Blocks until the watcher answers or the timeout passes, then asks the bus which connection owns
// the watcher name. That unique name is what the name watch reports, so the two can be compared.
// Any failure returns with watcher_ untouched and leaves registration to the watch.
void StatusNotifierItem::register_sync() {
    GError* error = nullptr;
    glib::VariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        register_timeout_ms, nullptr, &error));
    glib::ErrorPtr first_error(error);
    if (!reply) return;
    // GLib wants a null error pointer on entry; the earlier error, if there was one, belongs to
    // first_error.
    error = nullptr;
    reply.reset(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner",
                                            g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    glib::ErrorPtr owner_error(error);
    // The watcher can leave between the two calls, and then its name has no owner.
    if (!reply) return;
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    // "&s" lends a pointer into the reply, so the text is copied before the reply is released.
    std::string owner_name = owner;
    reply.reset();
    set_watcher(owner_name);
}

void StatusNotifierItem::register_async(const std::string& owner) {
    struct Pending {
        StatusNotifierItem* item;
        std::string owner;
    };
    // Sent to the watcher's unique name: an answer then comes from the watcher that appeared, not a later
    // one.
    g_dbus_connection_call(
        bus_.get(), owner.c_str(), watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        register_timeout_ms, cancel_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // The box is taken back ahead of the early return, since this callback runs once for
            // success, failure and cancellation alike.
            auto pending = glib::reclaim<Pending>(data);
            GError* error = nullptr;
            glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
            glib::ErrorPtr owned(error);
            // A cancelled call means the item is gone; any other failure leaves things as they were.
            if (!reply) return;
            reply.reset();
            glib::guarded("tray: registered", [&] { pending->item->set_watcher(pending->owner); });
        },
        glib::box(Pending{this, owner}));
}

// Takes the new owner, or an empty string when there is none. The handler is called after watcher_
// is updated, and only if watched() changed, so repeating the same state is silent.
void StatusNotifierItem::set_watcher(std::string owner) {
    bool was = watched();
    watcher_ = std::move(owner);
    if (was != watched() && handlers_.on_watched) handlers_.on_watched(watched());
}

// Returns new floating variants, which GDBus takes over. The last line answers every name without
// a branch with an empty string, which suits only properties of type "s"; one of another type
// needs its own branch.
GVariant* StatusNotifierItem::get_property(const char* name) {
    if (std::strcmp(name, "Category") == 0) return text("ApplicationStatus");
    if (std::strcmp(name, "Id") == 0) return text(settings::tray_id);
    if (std::strcmp(name, "Title") == 0) return text(settings::product_name);
    if (std::strcmp(name, "Status") == 0) return text("Active");
    if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "IconPixmap") == 0) {
        // The count is in bytes, each an element of size 1: at four bytes a pixel, a 22 by 22
        // image gives 22 * 22 * 4 = 1936. The data is copied into the variant.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
        // "@" inserts a variant that is already built and takes over its floating reference, so
        // bytes needs no release.
        GVariant* pixmap = g_variant_new("(ii@ay)", width_, height_, bytes);
        // The property is a list of sizes to choose from; this one holds a single entry.
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
    }
    if (std::strcmp(name, "OverlayIconPixmap") == 0 || std::strcmp(name, "AttentionIconPixmap") == 0) {
        return empty_pixmaps();
    }
    if (std::strcmp(name, "ToolTip") == 0) {
        // The temporary string lives until the whole call ends, and g_variant_new copies its text,
        // so the pointer is good for long enough.
        return g_variant_new(
            "(s@a(iiay)ss)", "", empty_pixmaps(),
            tooltip_.empty() ? std::string(settings::product_name).c_str() : tooltip_.c_str(), "");
    }
    // FALSE tells hosts that a left click should call Activate instead of opening the menu.
    if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(menu_path_.c_str());
    // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName: the image is the
    // pixmap, so these are empty.
    return text("");
}

// Reads the coordinates, answers the host, then passes the click to the on_event handler if one is
// set.
void StatusNotifierItem::call_method(const char* name, GVariant* args, GDBusMethodInvocation* invocation) {
    using platform::TrayEvent;
    gint32 x = 0, y = 0;
    // Scroll sends an integer and a string, which this format cannot read; the check skips it and
    // x and y stay 0.
    if (g_variant_is_of_type(args, G_VARIANT_TYPE("(ii)"))) g_variant_get(args, "(ii)", &x, &y);
    // The host gets its answer before the window is touched; it has no use for waiting on that.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host reports a finished click, so a single released event is sent, with no pressed one
    // before it.
    if (std::strcmp(name, "Activate") == 0) {
        if (handlers_.on_event)
            handlers_.on_event({TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::released,
                                double(x), double(y)});
    } else if (std::strcmp(name, "SecondaryActivate") == 0) {
        if (handlers_.on_event)
            handlers_.on_event({TrayEvent::Kind::click, TrayEvent::Button::middle, TrayEvent::State::released,
                                double(x), double(y)});
    } else if (std::strcmp(name, "ContextMenu") == 0) {
        if (handlers_.on_event)
            handlers_.on_event({TrayEvent::Kind::click, TrayEvent::Button::right, TrayEvent::State::released,
                                double(x), double(y)});
    }
    // Scroll: nothing scrolls on this icon.
}

}  // namespace kiru::gtk
