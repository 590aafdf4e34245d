#pragma once
// The tray icon `kiru-tray` and its menu: the setup step run once the window `main` exists. A
// StatusNotifierItem where a watcher runs on the session bus, an XEmbed icon where none does (and again
// whenever the watcher goes away). The tray follows whether any host shows the icon, for the shell's
// tray_host(). UI thread only.

#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "platform/gtk/dbus_menu.hpp"
#include "platform/gtk/status_notifier_item.hpp"
#include "platform/gtk/tray_popup_menu.hpp"
#include "platform/gtk/xembed_icon.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

class Tray final : public platform::TrayHost {
  public:
    // Creates the menu and the icon from the PNG image icon_png, and becomes the shell's tray host; the
    // user's gestures go to `behaviour`, which must outlive the tray. Fails
    // when the icon cannot be created; an undecodable image ends the process with "иконка трея повреждена".
    // The tray lives until the process ends.
    static Result<std::unique_ptr<Tray>> create(platform::Shell& shell, platform::TrayBehaviour& behaviour,
                                                std::string_view icon_png);

    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray() override;

    // A watcher took the StatusNotifierItem, or an XEmbed tray manager runs on the screen.
    bool present() const override;
    // What the icon says under the pointer (the product's name until it is set): on both icons, at once.
    void set_tooltip(std::string text);

  private:
    Tray(platform::Shell& shell, platform::TrayBehaviour& behaviour);
    void on_event(const platform::TrayEvent& event, const GdkEvent* source);
    void use_xembed(bool on);
    void host_changed();

    platform::Shell& shell_;
    platform::TrayBehaviour& behaviour_;
    codec::RgbaImage image_;
    std::unique_ptr<TrayPopupMenu> popup_;
    glib::ObjectPtr<GDBusConnection> bus_;
    std::unique_ptr<DbusMenu> dbus_menu_;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<XEmbedIcon> xembed_;
    std::unique_ptr<XEmbedManagerWatch> xembed_manager_;
    bool host_present_ = false;
    std::string tooltip_;
};

}  // namespace kiru::gtk
