#pragma once
// The tray icon as a StatusNotifierItem on the session bus: the notification area of KDE, of GNOME with the
// usual extension, of XFCE and of most panels. UI thread only: the bus calls it serves arrive there.

#include <functional>
#include <string>

#include <gio/gio.h>

#include "base/result.hpp"
#include "codec/pixmap.hpp"
#include "platform/tray.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

class StatusNotifierItem {
  public:
    struct Handlers {
        // Activate, ContextMenu and SecondaryActivate, as releases of the left, right and middle button at
        // the click's position on the screen. A host that calls ContextMenu wants the item to draw its menu.
        std::function<void(const platform::TrayEvent&)> on_event;
        // The item is shown by a watcher (true), or no watcher runs any more (false).
        std::function<void(bool)> on_watched;
    };

    inline static constexpr const char* object_path = "/StatusNotifierItem";

    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;
    ~StatusNotifierItem();

    // Exports the item (identifier, tooltip, image, the menu at menu_path) under a name of its own, and
    // registers it with the watcher if one runs. Fails when the item cannot be exported.
    static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus,
                                                              const codec::RgbaImage& image,
                                                              const char* menu_path, Handlers handlers);

    // Whether a watcher took the item. Registration is tried again each time a watcher appears.
    bool watched() const { return !watcher_.empty(); }
    // The tooltip's title, told to the host with NewToolTip.
    void set_tooltip(std::string title);

  private:
    StatusNotifierItem(GDBusConnection* bus, const codec::RgbaImage& image, const char* menu_path,
                       Handlers handlers);
    Status export_item();
    void register_sync();
    void register_async(const std::string& owner);
    void set_watcher(std::string owner);

    GVariant* get_property(const char* name);
    void call_method(const char* name, GVariant* args, GDBusMethodInvocation* invocation);

    glib::ObjectPtr<GDBusConnection> bus_;
    std::vector<std::uint8_t> argb_;
    int width_, height_;
    std::string menu_path_;
    Handlers handlers_;
    std::string bus_name_;
    guint registration_ = 0;
    guint name_watch_ = 0;
    std::string watcher_;  // the unique name of the watcher that took the item; empty when none has
    glib::ObjectPtr<GCancellable> cancel_;
    std::string tooltip_;
};

}  // namespace kiru::gtk
