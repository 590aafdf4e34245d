#pragma once
// The tray icon and its menu as a backend draws them, apart from what they do: the backend reports the
// user's gestures to a TrayBehaviour, which the program supplies. No GUI types here. UI thread only.

#include <span>
#include <string_view>

namespace kiru::platform {

struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};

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

class TrayBehaviour {
  public:
    virtual ~TrayBehaviour() = default;

    // The menu's plain items, all enabled, in this order; the backend draws them once. Identifiers and
    // texts live as long as the program.
    virtual std::span<const TrayMenuItem> menu() const = 0;
    // An item was chosen.
    virtual void on_menu_item(std::string_view id) = 0;
    // Any pointer event over the icon.
    virtual void on_event(const TrayEvent& event) = 0;
    // Whether the backend opens the menu for this event.
    virtual bool opens_menu(const TrayEvent& event) const = 0;
    // The last notification area showing the icon went away.
    virtual void on_host_lost() = 0;
};

}  // namespace kiru::platform
