#include "app/shortcut_actions.hpp"

#include <nlohmann/json.hpp>

#include "app/tray_actions.hpp"
#include "commands/capture.hpp"
#include "commands/window.hpp"
#include "config/settings.hpp"

namespace kiru::app {

std::optional<ShortcutAction> shortcut_action_named(std::string_view name) {
    for (const auto& info : shortcut_actions) {
        // The match is exact and case-sensitive: "shot" is found, "Shot" and "--shot" give
        // nullopt.
        if (info.name == name) return info.action;
    }
    return std::nullopt;
}

std::string_view name_of(ShortcutAction action) {
    for (const auto& info : shortcut_actions) {
        if (info.action == action) return info.name;
    }
    return {};
}

std::optional<ShortcutAction> requested_action(std::span<const std::string_view> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!args[i].starts_with("--")) continue;
        if (auto action = shortcut_action_named(args[i].substr(2))) return action;
    }
    return std::nullopt;
}

void perform(platform::Shell& shell, ShortcutAction action) {
    switch (action) {
        case ShortcutAction::toggle:
            commands::after_capture(
                shell, [&shell] { (void)commands::toggle_window(shell, commands::Focus::leave); });
            return;
        case ShortcutAction::shot:
            (void)shell.emit("trigger-screenshot", nlohmann::json{{"focus", false}});
            return;
        case ShortcutAction::voice:
            start_voice(shell);
            return;
        case ShortcutAction::listen:
            (void)shell.emit("trigger-listen", nullptr);
            return;
        case ShortcutAction::ask:
            (void)shell.emit("trigger-ask", nullptr);
            shell.post_after(ask_show_delay, [&shell] {
                commands::after_capture(shell, [&shell] {
                    platform::Window* window = shell.find_window(settings::window_label);
                    if (!window) return;
                    if (auto visible = window->is_visible(); !visible || *visible) return;
                    (void)window->show_unfocused();
                });
            });
            return;
        case ShortcutAction::setup:
            (void)shell.emit("trigger-setup", nullptr);
            if (platform::Window* window = shell.find_window(settings::window_label)) {
                (void)window->show();
                (void)window->focus();
            }
            return;
    }
}

}  // namespace kiru::app
