#pragma once
// What the tray icon and its menu do, apart from how they are drawn: the menu's items, the menu handler and
// the tray handler. No GUI types here, so the handlers run against a fake shell in the unit tests. UI thread
// only.

#include <array>
#include <string_view>

#include "platform/shell.hpp"

namespace kiru::app {

inline constexpr std::string_view tray_id = "kiru-tray";

struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};

// Plain items, all enabled, in this order; none of them ever changes.
inline constexpr std::array<TrayMenuItem, 4> tray_menu{{
    {"show", "Показать"},
    {"voice", "🎤 Голос"},
    {"shot", "📸 Скриншот"},
    {"quit", "Выйти"},
}};

// A pointer event over the icon, as the notification area reports it. Position and icon rectangle are
// carried for completeness; nothing acts on them.
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class State { pressed, released };

    Kind kind = Kind::click;
    Button button = Button::left;
    State state = State::released;
    double x = 0, y = 0;
};

// The menu handler: runs the item with this identifier (compared byte for byte); unknown identifiers do
// nothing. Failures to show, focus or emit are dropped; `quit` always ends the process with code 0. Showing
// the window (`show`, a left click, a lost host) waits for a screenshot being taken
// (commands::after_capture).
void on_tray_menu_item(platform::Shell& shell, std::string_view id);

// The tray handler: a released left button does what `show` does; every other event is ignored.
void on_tray_event(platform::Shell& shell, const TrayEvent& event);

// Whether the icon opens its menu for this event: on the release of the left or the right button.
bool tray_event_opens_menu(const TrayEvent& event);

// The last notification area showing the icon went away (a panel that crashed or quit): a hidden window would
// have no way back, so it is shown and focused. A visible window is left as it is.
void on_tray_host_lost(platform::Shell& shell);

}  // namespace kiru::app
