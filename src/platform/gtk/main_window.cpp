// Application's window `main`: borderless, above the others, off the taskbar, holding the web view; and the
// platform::Window operations on it.

#include "platform/gtk/application.hpp"

#include <string>
#include <string_view>

#include "config/assets.hpp"
#include "config/settings.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

namespace {

// Decodes a compiled-in image, detecting its format from the bytes. Null means the asset is
// missing or could not be decoded.
glib::ObjectPtr<GdkPixbuf> load_icon(std::string_view path) {
    auto bytes = assets::find(path);
    if (!bytes) return nullptr;
    auto loader = glib::adopt(gdk_pixbuf_loader_new());
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                 nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return nullptr;
    }
    // The loader owns its picture: ours outlives it.
    return glib::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace

// Sets the window up completely before it is first shown, so that its hints already hold when the
// window manager maps it. A second call while the window exists is refused.
Status Application::create_window() {
    if (window_) return make_error("the window already exists");
    // GTK holds the reference to a toplevel, so this pointer and window_ are borrowed, valid until
    // "destroy".
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(settings::window_title).c_str());
    gtk_window_set_default_size(window, settings::window_width, settings::window_height);
    GdkGeometry hints{};
    hints.min_width = settings::window_min_width;
    hints.min_height = settings::window_min_height;
    // GDK_HINT_MIN_SIZE makes GTK read only the two minimum fields; the zeros in the rest of
    // `hints` have no effect.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    // An icon that fails to load is not an error: the window simply goes without it.
    if (auto icon = load_icon("icons/icon-256.png")) gtk_window_set_icon(window, icon.get());
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* app = static_cast<Application*>(self);
                         // Cleared first, so that later operations report that the window is gone
                         // instead of touching a destroyed widget.
                         app->window_ = nullptr;
                         app->web_view_.forget();
                         // No window remains: the application ends, as an orderly end.
                         app->request_exit(0);
                     }),
                     this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view_.create()));
    window_ = window;
    // With page_by_driver set, the view is created and shown here without loading the start page.
    if (!options_.page_by_driver) web_view_.load_start_page();
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return Status::success();
}

// Reports GTK's own visible flag, which stays true for a window that is minimised or covered by
// others.
Result<bool> Application::is_visible() {
    if (!window_) return make_error("the window is gone");
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Status Application::show() {
    if (!window_) return make_error("the window is gone");
    gtk_widget_show(GTK_WIDGET(window_));
    return Status::success();
}

Status Application::show_unfocused() {
    if (!window_) return make_error("the window is gone");
    // Mapped with a user time of 0, which window managers take as "do not focus"; later shows focus again.
    gtk_window_set_focus_on_map(window_, FALSE);
    // On a window that is already visible this does nothing, so nothing is mapped again.
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_set_focus_on_map(window_, TRUE);
    return Status::success();
}

// Hiding does not destroy: window_ and the web view stay, the "destroy" handler does not run, and
// show() can bring the window back.
Status Application::hide() {
    if (!window_) return make_error("the window is gone");
    gtk_widget_hide(GTK_WIDGET(window_));
    return Status::success();
}

// This is a request to the window manager, so success means it was made, not that it was honoured.
Status Application::set_keep_above(bool on) {
    if (!window_) return make_error("the window is gone");
    gtk_window_set_keep_above(window_, on ? TRUE : FALSE);
    return Status::success();
}

// Presenting also shows a hidden window and restores a minimised one, so no show() is needed
// first.
Status Application::focus() {
    if (!window_) return make_error("the window is gone");
    gtk_window_present(window_);
    return Status::success();
}

}  // namespace kiru::gtk
