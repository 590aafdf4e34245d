// Process entry: the start sequence. Command-line arguments are ignored.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/tray_actions.hpp"
#include "commands/store.hpp"
#include "config/assets.hpp"
#include "config/settings.hpp"
#include "platform/curl/curl_client.hpp"
#include "platform/gtk/application.hpp"
#include "platform/gtk/opener.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/portal/displays.hpp"
#include "platform/portal/picture.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/gateway_socket.hpp"
#include "platform/x11/displays.hpp"

#ifndef KIRU_AUTOMATION
#define KIRU_AUTOMATION 0
#endif

namespace {

[[noreturn]] void fatal(const std::string& description) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kiru::settings::fatal_prefix.size()),
                 kiru::settings::fatal_prefix.data(), description.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

int main() {
    // The session as the program found it, before anything of GTK's runs: under a Wayland desktop the
    // window goes through Xwayland (GDK's X11 backend), yet the screen is Wayland's.
    const bool wayland =
        kiru::portal::is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
    kiru::gtk::Application app({.automation = KIRU_AUTOMATION != 0});
    if (auto started = app.init(); !started) fatal(started.error());

    kiru::gtk::GioOpener opener;
    // On Wayland, Xwayland's root window shows no native window: the portal takes the picture, and the X11
    // backend only lists the monitors, as Xwayland has them from the compositor.
    kiru::x11::Displays x11_displays;
    std::optional<kiru::portal::Displays> portal_displays;
    if (wayland) portal_displays.emplace(x11_displays);
    kiru::platform::Displays& displays =
        portal_displays ? static_cast<kiru::platform::Displays&>(*portal_displays) : x11_displays;
    // A hidden window leaves the screen only once the X server has the request; GTK would send it when the
    // loop next runs, after the capture.
    auto sync_display = [] { gdk_display_sync(gdk_display_get_default()); };
    kiru::posix::Files files;
    // The AI relay trusts only the roots compiled in.
    kiru::platform::CurlOptions http_options;
    http_options.ca_pem = std::string(kiru::platform::embedded_ca_bundle());
    if (kiru::settings::ai_through_gateway_socket) {
        // The session's runtime folder as the program found it; the socket's folder is checked before every
        // request, since the gateway may make it only later.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        http_options.unix_socket =
            [runtime_dir = runtime ? std::optional<std::string>(runtime) : std::nullopt, uid = ::geteuid()] {
                return kiru::posix::find_gateway_socket(runtime_dir, uid);
            };
    }
    auto http = std::make_shared<kiru::platform::CurlClient>(std::move(http_options));
    auto chat_store = std::make_shared<kiru::commands::ChatStore>(app, files);
    auto table = kiru::app::make_command_table({.shell = app,
                                                .opener = opener,
                                                .files = files,
                                                .http = http,
                                                .displays = &displays,
                                                .sync_display = sync_display,
                                                .chat_store = chat_store});
    app.set_command_table(&table);

    if (auto created = app.create_window(); !created) fatal(created.error());

    // The setup step, once the window exists: the tray icon and its menu, kept until the process ends.
    kiru::app::TrayActions tray_actions(app);
    auto tray =
        kiru::gtk::Tray::create(app, tray_actions, kiru::assets::find("icons/icon-32.png").value_or(""));
    if (!tray) fatal(tray.error());

    int code = app.run();
    // Saves the page has made are written before the process ends; their answers no longer matter.
    chat_store->drain();
    // Work still in flight (a reply awaited from the AI service) is abandoned, not waited for.
    std::fflush(nullptr);
    std::_Exit(code);
}
