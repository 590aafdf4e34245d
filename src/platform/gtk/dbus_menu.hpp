#pragma once
// The tray menu exported over the dbusmenu protocol, for StatusNotifierItem hosts that draw the menu
// themselves. UI thread only.

#include <functional>
#include <span>
#include <string_view>

#include "platform/tray.hpp"
#include "support/glib/owned.hpp"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace kiru::gtk {

class DbusMenu {
  public:
    using OnItem = std::function<void(std::string_view id)>;

    inline static constexpr const char* object_path = "/MenuBar";

    // Exports the items on the session bus at object_path; a host's "clicked" event on an item calls on_item
    // with its identifier.
    DbusMenu(std::span<const platform::TrayMenuItem> items, OnItem on_item);
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

  private:
    OnItem on_item_;
    glib::ObjectPtr<DbusmenuMenuitem> root_;
    glib::ObjectPtr<DbusmenuServer> server_;
};

}  // namespace kiru::gtk
