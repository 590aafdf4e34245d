#pragma once
// What Kiru does for a global shortcut or a desktop action (`kiru --shot`, `gapplication action`), started
// while the user's hands are on another application: each does what its counterpart in the page or the tray
// does, without taking the keyboard focus from where the user types. No GUI types, so they run against a
// fake shell in the unit tests. UI thread only.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "platform/shell.hpp"

namespace kiru::app {

enum class ShortcutAction { toggle, shot, voice, ask, listen, setup };

struct ShortcutActionInfo {
    ShortcutAction action;
    std::string_view name;         // the desktop action's name, and `kiru --<name>`
    std::string_view default_key;  // as GTK accelerators and the desktop portal write them; empty: no key
    std::string_view description;  // as desktops list the shortcut
};

inline constexpr std::array<ShortcutActionInfo, 6> shortcut_actions{{
    {ShortcutAction::toggle, "toggle", "<Control><Alt>k", "Показать или скрыть окно"},
    {ShortcutAction::shot, "shot", "<Control><Alt>s", "Скриншот"},
    {ShortcutAction::voice, "voice", "<Control><Alt>r", "Голос"},
    {ShortcutAction::ask, "ask", "<Control><Alt>Return", "Спросить сейчас"},
    {ShortcutAction::listen, "listen", "<Control><Alt>l", "Слушать собеседника"},
    {ShortcutAction::setup, "setup", "", "Настроить модель"},
}};

std::optional<ShortcutAction> shortcut_action_named(std::string_view name);
// The action's own name ("shot" for `kiru --shot`).
std::string_view name_of(ShortcutAction action);
// The first `--<name>` among the program's arguments that names an action (the program's own name, first,
// is not looked at); any other argument is ignored.
std::optional<ShortcutAction> requested_action(std::span<const std::string_view> args);

// How long `ask` leaves the page to start a screenshot before it shows a hidden window: the capture, once
// started, keeps the window away until the picture is taken, so a window shown later never shows up in it.
inline constexpr std::chrono::milliseconds ask_show_delay{150};

// toggle: hides a visible window (unless no notification area could bring it back) or shows a hidden one
//   above the others, unfocused; waits for a screenshot being taken.
// shot: `trigger-screenshot` with {"focus": false}: the page's capture brings the window back unfocused.
// voice: `trigger-voice`, as the tray's item.
// ask: `trigger-ask` (the page sends what the composer holds, a screenshot first when it holds nothing);
//   then a hidden window is shown, unfocused, once any screenshot the page started has been taken.
// listen: `trigger-listen`, as the tray's item: the page switches listening on or off.
// setup: `trigger-setup` (the page opens its model set-up), and the window is shown with the focus: the user
//   came to type into it.
// Failures to show, hide or emit are dropped, as the tray's are.
void perform(platform::Shell& shell, ShortcutAction action);

}  // namespace kiru::app
