// kiru.exe's entry: the start sequence on Windows, the counterpart of main.cpp. One argument is read,
// `--toggle`, `--shot`, `--voice`, `--ask`, `--listen` or `--setup`, the action a shortcut of the desktop
// asks for; any other is ignored. The backends are the Win32 ones, handed in here.

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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
#include "gateway/inprocess/client.hpp"
#include "platform/win32/application.hpp"
#include "platform/win32/displays.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/hot_keys.hpp"
#include "platform/win32/instance_lock.hpp"
#include "platform/win32/opener.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/tray.hpp"
#include "support/win32/text.hpp"

#ifndef KIRU_AUTOMATION
#define KIRU_AUTOMATION 0
#endif

namespace {

// As on Linux, with the same words ("error while running Kiru: " and the reason), and in a message box too:
// a program started from the Start menu has no console to say it on.
[[noreturn]] void fatal(const std::string& description) {
    kiru::win32::report_fatal(description);
    std::exit(1);
}

// The program's arguments in UTF-8, as the system was given them.
std::vector<std::string> arguments() {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return out;
    for (int i = 0; i < count; ++i) out.push_back(kiru::win32::to_utf8(argv[i]));
    LocalFree(argv);
    return out;
}

// Sizes in device-independent pixels that follow the monitor: per-monitor v2 where the system has it, the
// older per-monitor awareness, else the system's DPI.
void become_dpi_aware() {
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
    SetProcessDPIAware();
}

}  // namespace

int main() {
    // DLLs from the system's folder and the program's own only, never the current folder or PATH: the
    // WebView2 loader is taken from beside kiru.exe by its full path.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    become_dpi_aware();
    // The web view's objects live in the UI thread's single-threaded apartment.
    if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); FAILED(hr))
        fatal(kiru::win32::system_error("cannot start COM", static_cast<unsigned long>(hr)).text);

    const auto args = arguments();
    const std::vector<std::string_view> arg_views(args.begin(), args.end());
    const auto requested = kiru::app::requested_action(arg_views);

    // One Kiru per session. A test build starts one after another: it is unique only where a test asks.
    const char* unique_env = KIRU_AUTOMATION ? std::getenv("KIRU_UNIQUE") : nullptr;
    const bool unique = !KIRU_AUTOMATION || (unique_env && std::string_view(unique_env) == "1");
    std::array<std::string_view, kiru::app::shortcut_actions.size()> action_names{};
    for (std::size_t i = 0; i < action_names.size(); ++i)
        action_names[i] = kiru::app::shortcut_actions[i].name;
    kiru::win32::SingleInstance instance(action_names, unique);
    std::string refusal;
    auto role =
        instance.claim(requested ? std::optional(kiru::app::name_of(*requested)) : std::nullopt, refusal);
    if (!role) fatal(role.error());
    if (*role == kiru::win32::SingleInstance::Role::forwarded) return 0;
    if (*role == kiru::win32::SingleInstance::Role::alone)
        std::fprintf(stderr,
                     "kiru: no single-instance window (%s): desktop actions will not reach this Kiru\n",
                     refusal.c_str());

    kiru::win32::Files files;
    std::optional<kiru::win32::InstanceLock> instance_lock;
    if (unique) {
        // The session's mutex keeps a second Kiru out of this session; the data folder, the same in every
        // session of the user, keeps one of another session out of the chats. A folder that could not be
        // made leaves the lock to say whether that is only a read-only one, or else why it could not be made.
        if (auto home = files.user_data_home()) {
            const auto folder = *home / std::string(kiru::settings::identifier);
            auto made = files.make_private_folders(folder);
            auto locked = kiru::win32::InstanceLock::take(folder);
            if (!locked) fatal(made ? locked.error() : made.error());
            instance_lock = std::move(*locked);
        }
    }

    kiru::win32::Application app(GetModuleHandleW(nullptr), {.dev_tools = KIRU_AUTOMATION != 0});
    if (auto started = app.init(); !started) fatal(started.error());

    // What the page does for an action waits until the page listens: a second start may ask long before the
    // page has loaded (and while a page that ended loads again), and an event sent before that is lost.
    // Showing and hiding the window need no page.
    using Act = std::function<void(kiru::app::ShortcutAction)>;
    Act act = [&app](kiru::app::ShortcutAction action) {
        if (action == kiru::app::ShortcutAction::toggle) return kiru::app::perform(app, action);
        app.when_page_listens([&app, action] { kiru::app::perform(app, action); });
    };
    instance.on_action([act](std::string_view name) {
        if (auto action = kiru::app::shortcut_action_named(name)) act(*action);
    });
    instance.on_activate([&app] { kiru::app::on_tray_menu_item(app, "show"); });

    kiru::win32::ShellOpener opener;
    kiru::win32::Displays screens;
    const kiru::platform::Displays displays{.monitors = &screens, .grabber = &screens};
    // The AI service's requests are answered by the gateway's core inside this process: the key and the
    // chats never leave the user's own account for a local socket or port.
    std::shared_ptr<kiru::platform::HttpClient> http = kiru::gateway::inprocess::make_client();
    auto chat_store = std::make_shared<kiru::commands::ChatStore>(app, files);
    // No capture of what the computer plays on Windows yet: listening says so and stays off.
    auto listening = std::make_shared<kiru::commands::Listening>(app, nullptr, http,
                                                                 kiru::settings::ai_transcribe_endpoint());
    auto table =
        kiru::app::make_command_table({.shell = app,
                                       .opener = opener,
                                       .files = files,
                                       .http = http,
                                       .displays = displays,
                                       // A hidden window has left the screen once ShowWindow returns.
                                       .sync_display = [] { GdiFlush(); },
                                       .chat_store = chat_store,
                                       .gateway_http = http,
                                       .listening = listening});
    app.set_command_table(&table);

    if (auto created = app.create_window(); !created) fatal(created.error());

    // The tray icon and its menu, kept until the process ends.
    kiru::app::TrayActions tray_actions(app);
    auto tray =
        kiru::win32::Tray::create(app, tray_actions, kiru::assets::find("icons/icon-32.png").value_or(""));
    if (!tray) fatal(tray.error());
    listening->on_change([tray = tray->get()](bool on) {
        tray->set_tooltip(on ? "Kiru — слушаю собеседника" : std::string(kiru::settings::product_name));
    });

    // The global shortcuts, whichever program has the keyboard.
    kiru::win32::HotKeys keys;
    std::vector<kiru::win32::HotKeys::Binding> bindings;
    for (const auto& info : kiru::app::shortcut_actions) {
        if (info.default_key.empty()) continue;  // a desktop action only
        bindings.push_back({std::string(info.default_key), [act, action = info.action] { act(action); }});
    }
    for (const std::string& refused : keys.grab(std::move(bindings)))
        std::fprintf(stderr, "kiru: global shortcut %s\n", refused.c_str());

    // `kiru --shot` with no Kiru running: started, then it does what was asked, once the page listens.
    if (requested) app.when_page_listens([&app, action = *requested] { kiru::app::perform(app, action); });

    int code = app.run();
    listening->set(false);
    // Saves the page has made are written before the process ends; their answers no longer matter.
    chat_store->drain();
    // The icon leaves the notification area now, not when the pointer next passes over it.
    tray->reset();
    // Work still in flight (a reply awaited from the AI service) is abandoned, not waited for.
    std::fflush(nullptr);
    std::_Exit(code);
}
