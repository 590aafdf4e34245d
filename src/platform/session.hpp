#pragma once
// What kind of desktop session the program runs in, decided once at start from the environment it was
// given, before anything of GTK's runs (GDK's X11 backend is forced: under a Wayland desktop the window goes
// through Xwayland, yet the screen and the global shortcuts are Wayland's). Pure, any thread.

namespace kiru::platform {

// A Wayland session: WAYLAND_DISPLAY set (not empty) or XDG_SESSION_TYPE "wayland". Null for an unset
// variable.
bool is_wayland_session(const char* wayland_display, const char* session_type);

}  // namespace kiru::platform
