#pragma once
// The tray icon as an XEmbed icon (GtkStatusIcon), for desktops where no StatusNotifierWatcher runs, and the
// watch on the XEmbed tray manager that shows it. UI thread only.

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "codec/pixmap.hpp"
#include "platform/tray.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

// Follows the XEmbed tray manager of the default screen, the owner of the selection _NET_SYSTEM_TRAY_S<n>:
// panels start after the programs of a session, restart, and go away.
class XEmbedManagerWatch {
  public:
    // on_change runs on the UI thread each time the selection changes hands or loses its owner.
    explicit XEmbedManagerWatch(std::function<void()> on_change);
    XEmbedManagerWatch(const XEmbedManagerWatch&) = delete;
    XEmbedManagerWatch& operator=(const XEmbedManagerWatch&) = delete;
    ~XEmbedManagerWatch();

    // Whether a manager owns the selection now (asked of the X server, so never stale).
    bool present() const;

  private:
    std::function<void()> on_change_;
    GtkClipboard* selection_ = nullptr;  // GTK's, for the life of the display
    gulong handler_ = 0;
};

class XEmbedIcon {
  public:
    // Every pointer event over the icon, with the event that carried it (for placing a popup menu).
    using OnEvent = std::function<void(const platform::TrayEvent&, const GdkEvent* source)>;

    XEmbedIcon(const codec::RgbaImage& image, OnEvent on_event);
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;
    ~XEmbedIcon();

    void set_visible(bool visible);
    void set_tooltip(const std::string& text);

  private:
    OnEvent on_event_;
    glib::ObjectPtr<GObject> icon_;  // the GtkStatusIcon
};

}  // namespace kiru::gtk
