#include "app/tray_actions.hpp"

#include "commands/capture.hpp"
#include "commands/window.hpp"
#include "config/settings.hpp"

namespace kiru::app {

namespace {

void show_main_window(platform::Shell& shell) {
    // Not into a screenshot being taken: the window comes back once that capture has answered.
    commands::after_capture(shell, [&shell] {
        // Looked up when the callback runs, which may be well after the request, so a window gone
        // by then is simply not found.
        platform::Window* window = shell.find_window(settings::window_label);
        if (!window) return;
        // The window keeps its stay-on-top state from creation; only show and focus here.
        (void)window->show();
        (void)window->focus();
    });
}

bool is_left_release(const TrayEvent& event) {
    return event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::left &&
           event.state == TrayEvent::State::released;
}

}  // namespace

void start_voice(platform::Shell& shell) {
    if (!shell.emit("trigger-voice", nullptr)) return;
    // WebKit holds a hidden page's request for the microphone until the page shows, so the recording would
    // neither start nor say why: the window comes up, without the keyboard.
    commands::after_capture(shell, [&shell] {
        platform::Window* window = shell.find_window(settings::window_label);
        if (!window) return;
        if (auto visible = window->is_visible(); !visible || *visible) return;
        (void)window->show_unfocused();
    });
}

void on_tray_menu_item(platform::Shell& shell, std::string_view id) {
    if (id == "show") {
        show_main_window(shell);
    } else if (id == "voice") {
        start_voice(shell);
    } else if (id == "listen") {
        (void)shell.emit("trigger-listen", nullptr);
    } else if (id == "shot") {
        (void)shell.emit("trigger-screenshot", nullptr);
    } else if (id == "quit") {
        commands::quit_app(shell);
    }
}

void on_tray_event(platform::Shell& shell, const TrayEvent& event) {
    if (is_left_release(event)) show_main_window(shell);
}

// A left release passes both this test and is_left_release; a right release passes only this one.
bool tray_event_opens_menu(const TrayEvent& event) {
    return event.kind == TrayEvent::Kind::click && event.state == TrayEvent::State::released &&
           (event.button == TrayEvent::Button::left || event.button == TrayEvent::Button::right);
}

void on_tray_host_lost(platform::Shell& shell) {
    platform::Window* window = shell.find_window(settings::window_label);
    if (!window) return;
    // A failed visibility query counts as hidden, so the window is shown.
    if (auto visible = window->is_visible(); visible && *visible) return;
    show_main_window(shell);
}

}  // namespace kiru::app
