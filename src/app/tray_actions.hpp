#pragma once
// What the tray icon and its menu do, apart from how they are drawn: the menu's items, the menu handler and
// the tray handler. No GUI types here, so the handlers run against a fake shell in the unit tests. UI thread
// only.

#include <array>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace kiru::app {

using platform::TrayEvent;
using platform::TrayMenuItem;

// Plain items, all enabled, in this order; none of them ever changes.
inline constexpr std::array<TrayMenuItem, 5> tray_menu{{
    {"show", "Показать"},
    {"voice", "🎤 Голос"},
    {"listen", "🎧 Слушать"},
    {"shot", "📸 Скриншот"},
    {"quit", "Выйти"},
}};

// The menu handler: runs the item with this identifier (compared byte for byte); unknown identifiers do
// nothing. Failures to show, focus or emit are dropped; `quit` always ends the process with code 0. Showing
// the window (`show`, a left click, a lost host) waits for a screenshot being taken
// (commands::after_capture).
void on_tray_menu_item(platform::Shell& shell, std::string_view id);

// `voice`, from the menu or a global shortcut: the page starts or stops its recording, and a hidden window
// is shown without the focus (once a screenshot being taken has answered), where the page can record.
void start_voice(platform::Shell& shell);

// The tray handler: a released left button does what `show` does; every other event is ignored.
void on_tray_event(platform::Shell& shell, const TrayEvent& event);

// Whether the icon opens its menu for this event: on the release of the left or the right button.
bool tray_event_opens_menu(const TrayEvent& event);

// The last notification area showing the icon went away (a panel that crashed or quit): a hidden window would
// have no way back, so it is shown and focused. A visible window is left as it is.
void on_tray_host_lost(platform::Shell& shell);

// The handlers above as the tray backend calls them.
class TrayActions final : public platform::TrayBehaviour {
  public:
    explicit TrayActions(platform::Shell& shell) : shell_(shell) {}

    std::span<const TrayMenuItem> menu() const override { return tray_menu; }
    void on_menu_item(std::string_view id) override { on_tray_menu_item(shell_, id); }
    void on_event(const TrayEvent& event) override { on_tray_event(shell_, event); }
    bool opens_menu(const TrayEvent& event) const override { return tray_event_opens_menu(event); }
    void on_host_lost() override { on_tray_host_lost(shell_); }

  private:
    platform::Shell& shell_;
};

}  // namespace kiru::app
