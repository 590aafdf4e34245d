#pragma once
// The tray menu as a GTK popup, for the XEmbed icon and for notification hosts that ask the item to show its
// own menu. UI thread only.

#include <functional>
#include <span>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/tray.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

class TrayPopupMenu {
  public:
    using OnItem = std::function<void(std::string_view id)>;

    // The items, in this order; choosing one calls on_item with its identifier.
    TrayPopupMenu(std::span<const platform::TrayMenuItem> items, OnItem on_item);
    TrayPopupMenu(const TrayPopupMenu&) = delete;
    TrayPopupMenu& operator=(const TrayPopupMenu&) = delete;
    ~TrayPopupMenu();

    // At the pointer of the event that asked for it (a button release over the icon).
    void popup_at_pointer(const GdkEvent* trigger);
    // At a point in root-window coordinates, when no event is at hand.
    void popup_at(int x, int y);

    GtkMenu* menu() const { return menu_; }

  private:
    OnItem on_item_;
    glib::ObjectPtr<GObject> held_;  // the menu's floating reference, sunk
    GtkMenu* menu_ = nullptr;
};

}  // namespace kiru::gtk
