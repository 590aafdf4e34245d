#pragma once
// The tray icon as an XEmbed icon (GtkStatusIcon), for desktops where no StatusNotifierWatcher runs. UI
// thread only.

#include <functional>

#include <gtk/gtk.h>

#include "app/tray_actions.hpp"
#include "codec/pixmap.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace kiru::gtk {

class XEmbedIcon {
  public:
    // Every pointer event over the icon, with the event that carried it (for placing a popup menu).
    using OnEvent = std::function<void(const app::TrayEvent&, const GdkEvent* source)>;

    XEmbedIcon(const codec::RgbaImage& image, OnEvent on_event);
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;
    ~XEmbedIcon();

    void set_visible(bool visible);

  private:
    OnEvent on_event_;
    GObjectPtr<GObject> icon_;  // the GtkStatusIcon
};

}  // namespace kiru::gtk
