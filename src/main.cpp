// Process entry: the start sequence. One argument is read, `--toggle`, `--shot`, `--voice`, `--ask` or
// `--listen`, the action a desktop's custom shortcut asks for; any other is ignored.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/shortcut_actions.hpp"
#include "app/tray_actions.hpp"
#include "commands/listening.hpp"
#include "commands/store.hpp"
#include "config/assets.hpp"
#include "config/settings.hpp"
#include "platform/curl/curl_client.hpp"
#include "platform/gtk/application.hpp"
#include "platform/gtk/global_keys.hpp"
#include "platform/gtk/opener.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/portal/global_shortcuts.hpp"
#include "platform/portal/screencast.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/heap.hpp"
#include "platform/posix/instance_lock.hpp"
#include "platform/pulse/monitor_capture.hpp"
#include "platform/session.hpp"
#include "platform/x11/displays.hpp"
#include "support/posix/gateway_socket.hpp"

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

// Test builds: KIRU_PAGE_BY_DRIVER=1 leaves the start page to the WebDriver session's first navigation.
bool page_by_driver() {
    const char* env = KIRU_AUTOMATION ? std::getenv("KIRU_PAGE_BY_DRIVER") : nullptr;
    return env && std::string_view(env) == "1";
}

// --- the backends of each kind of session ------------------------------------------------------------------

// What the program does for a desktop action, once the page listens where the action needs it.
using Act = std::function<void(kiru::app::ShortcutAction)>;

// The backends a session's row made, kept until the process ends.
struct Backends {
    std::optional<kiru::x11::Displays> x11_displays;
    std::optional<kiru::portal::ScreenCast> screen_cast;
    std::optional<kiru::gtk::GlobalKeys> keys;
    std::optional<kiru::portal::GlobalShortcuts> portal_shortcuts;
};

kiru::platform::Displays x11_capture(Backends& made) {
    auto& x11 = made.x11_displays.emplace();
    return {.monitors = &x11, .grabber = &x11};
}

// On Wayland, Xwayland's root window shows no native window: the portal's screen cast takes the picture (its
// Screenshot where there is none), and the X11 backend only lists the monitors, as Xwayland has them from the
// compositor, for that fallback's cut.
kiru::platform::Displays portal_capture(Backends& made) {
    // The screen cast's restore token, and that the desktop has answered a capture once (its first-use
    // question behind the user), are kept with the program's state.
    kiru::portal::Options options{.bus_address = "",
                                  .answer_bound = std::chrono::seconds(10),
                                  .first_answer_bound = std::chrono::seconds(60),
                                  .state_dir = std::string(g_get_user_state_dir()) + "/kiru"};
    // Tests of a question nobody answers need not wait a minute: "FIRST,LATER" in milliseconds.
    if (const char* bounds = KIRU_AUTOMATION ? std::getenv("KIRU_PORTAL_BOUNDS_MS") : nullptr) {
        int first = 0, later = 0;
        if (std::sscanf(bounds, "%d,%d", &first, &later) == 2 && first > 0 && later > 0) {
            options.first_answer_bound = std::chrono::milliseconds(first);
            options.answer_bound = std::chrono::milliseconds(later);
        }
    }
    return {.monitors = &made.x11_displays.emplace(), .asker = &made.screen_cast.emplace(std::move(options))};
}

// X11 key grabs.
void x11_shortcuts(Backends& made, kiru::gtk::Application&, const Act& act) {
    std::vector<kiru::gtk::GlobalKeys::Binding> bindings;
    for (const auto& info : kiru::app::shortcut_actions) {
        if (info.default_key.empty()) continue;  // a desktop action only
        bindings.push_back({std::string(info.default_key), [act, action = info.action] { act(action); }});
    }
    for (const std::string& refused : made.keys.emplace().grab(std::move(bindings)))
        std::fprintf(stderr, "kiru: global shortcut %s\n", refused.c_str());
}

// The desktop portal's, on a Wayland session, where X11 grabs would fire only while an X11 window has the
// focus. Where it does not hold them the page says so once.
void portal_shortcuts(Backends& made, kiru::gtk::Application& app, const Act& act) {
    std::vector<kiru::portal::GlobalShortcuts::Shortcut> shortcuts;
    for (const auto& info : kiru::app::shortcut_actions) {
        if (info.default_key.empty()) continue;  // a desktop action only
        shortcuts.push_back({std::string(info.name), std::string(info.description),
                             kiru::portal::GlobalShortcuts::portal_trigger(info.default_key)});
    }
    made.portal_shortcuts
        .emplace(
            std::move(shortcuts),
            [act](std::string_view id) {
                if (auto action = kiru::app::shortcut_action_named(id)) act(*action);
            },
            [&app](kiru::Status bound) {
                if (bound) return;
                std::fprintf(stderr, "kiru: no global shortcuts: %s\n", bound.error().c_str());
                app.when_page_listens([&app] { (void)app.emit("shortcuts-unavailable", nullptr); });
            },
            kiru::portal::GlobalShortcuts::Options{})
        .start();
}

enum class Session { x11, wayland };

// One row a kind of session: how the screen is captured, and where the global shortcuts come from.
struct SessionRow {
    Session session;
    kiru::platform::Displays (*capture)(Backends& made);
    void (*shortcuts)(Backends& made, kiru::gtk::Application& app, const Act& act);
};

constexpr SessionRow session_rows[] = {
    {Session::x11, x11_capture, x11_shortcuts},
    {Session::wayland, portal_capture, portal_shortcuts},
};

const SessionRow& row_of(Session session) {
    for (const SessionRow& row : session_rows) {
        if (row.session == session) return row;
    }
    return session_rows[0];
}

}  // namespace

int main(int argc, char** argv) {
    // The session as the program found it, before anything of GTK's runs: under a Wayland desktop the
    // window goes through Xwayland (GDK's X11 backend), yet the screen is Wayland's.
    const SessionRow& session = row_of(
        kiru::platform::is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"))
            ? Session::wayland
            : Session::x11);
    const std::vector<std::string_view> args(argv, argv + argc);
    const auto requested = kiru::app::requested_action(args);

    // One Kiru per session. A test build is driven by WebDriver, which starts one after another on one bus:
    // it is unique only where a test asks.
    const char* unique_env = KIRU_AUTOMATION ? std::getenv("KIRU_UNIQUE") : nullptr;
    const bool unique = !KIRU_AUTOMATION || (unique_env && std::string_view(unique_env) == "1");
    std::array<std::string_view, kiru::app::shortcut_actions.size()> action_names{};
    for (std::size_t i = 0; i < action_names.size(); ++i)
        action_names[i] = kiru::app::shortcut_actions[i].name;
    kiru::gtk::SingleInstance instance(action_names, unique);
    std::string refusal;
    auto role =
        instance.claim(requested ? std::optional(kiru::app::name_of(*requested)) : std::nullopt, refusal);
    if (!role) fatal(role.error());
    if (*role == kiru::gtk::SingleInstance::Role::forwarded) return 0;
    if (*role == kiru::gtk::SingleInstance::Role::alone)
        std::fprintf(stderr, "kiru: not on the session bus (%s): desktop actions will not reach this Kiru\n",
                     refusal.c_str());

    kiru::posix::Files files;
    std::optional<kiru::posix::InstanceLock> instance_lock;
    if (unique) {
        // Where the bus could not tell (there is none), the data folder does. A folder that could not be made
        // leaves the lock to say whether that is only a read-only home, or else why it could not be made.
        if (auto home = files.user_data_home()) {
            const auto folder = *home / std::string(kiru::settings::identifier);
            auto made = files.make_private_folders(folder);
            auto locked = kiru::posix::InstanceLock::take(folder);
            if (!locked) fatal(made ? locked.error() : made.error());
            instance_lock = std::move(*locked);
        }
    }

    kiru::gtk::Application app({.automation = KIRU_AUTOMATION != 0, .page_by_driver = page_by_driver()});
    if (auto started = app.init(); !started) fatal(started.error());

    // What the page does for an action waits until the page listens: other programs may ask from the moment
    // the name on the bus is ours, long before the page has loaded (and while a page that ended loads
    // again), and an event sent before that is lost. Showing and hiding the window need no page.
    Act act = [&app](kiru::app::ShortcutAction action) {
        if (action == kiru::app::ShortcutAction::toggle) return kiru::app::perform(app, action);
        app.when_page_listens([&app, action] { kiru::app::perform(app, action); });
    };
    // The desktop actions from a second start, and a plain second start bringing the window forward as the
    // tray's "Показать" does.
    instance.on_action([act](std::string_view name) {
        if (auto action = kiru::app::shortcut_action_named(name)) act(*action);
    });
    instance.on_activate([&app] { kiru::app::on_tray_menu_item(app, "show"); });

    kiru::gtk::GioOpener opener;
    Backends backends;
    const kiru::platform::Displays displays = session.capture(backends);
    // A hidden window leaves the screen only once the X server has the request; GTK would send it when the
    // loop next runs, after the capture.
    auto sync_display = [] { gdk_display_sync(gdk_display_get_default()); };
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
    // The model's set-up is the user's own gateway's, over its socket, whatever service the chat goes to.
    std::shared_ptr<kiru::platform::HttpClient> gateway_http = http;
    if (!kiru::settings::ai_through_gateway_socket) {
        kiru::platform::CurlOptions gateway_options;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        gateway_options.unix_socket =
            [runtime_dir = runtime ? std::optional<std::string>(runtime) : std::nullopt, uid = ::geteuid()] {
                return kiru::posix::find_gateway_socket(runtime_dir, uid);
            };
        gateway_http = std::make_shared<kiru::platform::CurlClient>(std::move(gateway_options));
    }
    auto chat_store = std::make_shared<kiru::commands::ChatStore>(app, files, kiru::posix::release_free_heap);
    // Listening: the default output's monitor, heard until the user stops it; its turns go to the service.
    kiru::pulse::MonitorCapture output_capture;
    auto listening = std::make_shared<kiru::commands::Listening>(app, &output_capture, http,
                                                                 kiru::settings::ai_transcribe_endpoint());
    auto table = kiru::app::make_command_table({.shell = app,
                                                .opener = opener,
                                                .files = files,
                                                .http = http,
                                                .displays = displays,
                                                .sync_display = sync_display,
                                                .chat_store = chat_store,
                                                .gateway_http = gateway_http,
                                                .listening = listening});
    app.set_command_table(&table);

    if (auto created = app.create_window(); !created) fatal(created.error());

    // The setup step, once the window exists: the tray icon and its menu, kept until the process ends.
    kiru::app::TrayActions tray_actions(app);
    auto tray =
        kiru::gtk::Tray::create(app, tray_actions, kiru::assets::find("icons/icon-32.png").value_or(""));
    if (!tray) fatal(tray.error());
    listening->on_change([tray = tray->get()](bool on) {
        tray->set_tooltip(on ? "Kiru — слушаю собеседника" : std::string(kiru::settings::product_name));
    });

    session.shortcuts(backends, app, act);
    // `kiru --shot` with no Kiru running: started, then it does what was asked, once the page listens.
    if (requested) app.when_page_listens([&app, action = *requested] { kiru::app::perform(app, action); });

    int code = app.run();
    // What was heard goes with the capture, before anything else ends.
    listening->set(false);
    // Saves the page has made are written before the process ends; their answers no longer matter.
    chat_store->drain();
    // Work still in flight (a reply awaited from the AI service) is abandoned, not waited for.
    std::fflush(nullptr);
    std::_Exit(code);
}
