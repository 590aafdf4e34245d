/*
 * Asks GIO to launch the default application for a URI, and turns a refusal into a Status error
 * carrying GLib's message.
 */
#include "platform/gtk/opener.hpp"

#include <gio/gio.h>

#include "support/glib/owned.hpp"

namespace kiru::gtk {

Status GioOpener::open_uri(const std::string& uri) {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
        glib::ErrorPtr error(raw);
        return make_error(error ? error->message : "no application can open " + uri);
    }
    return Status::success();
}

}  // namespace kiru::gtk
