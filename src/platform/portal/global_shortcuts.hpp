#pragma once
// Global shortcuts on a Wayland session, through the desktop portal's org.freedesktop.portal.GlobalShortcuts
// (KDE Plasma 5.27+, GNOME 48+, Hyprland), where the desktop may let the user change the keys. Two forms are
// spoken: xdg-desktop-portal-kde 5.27 registers nothing through BindShortcuts and takes the shortcuts from
// CreateSession's options instead, kept under the session's token (so the token is stable); the others bind
// them with BindShortcuts. UI thread only (its callbacks run on the default main context).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiru::portal {

class GlobalShortcuts {
  public:
    struct Shortcut {
        std::string id;
        std::string description;
        std::string preferred_trigger;  // the portal's form: "CTRL+ALT+s"
    };
    using Activated = std::function<void(std::string_view id)>;
    // Once: success when the desktop holds the shortcuts, or why it does not.
    using Settled = std::function<void(Status)>;

    struct Options {
        std::string bus_address;  // empty: the session bus
        std::chrono::milliseconds answer_bound{10'000};
        // Binding may wait for the user, where the desktop asks them to confirm the keys.
        std::chrono::milliseconds bind_bound{300'000};
    };

    GlobalShortcuts(std::vector<Shortcut> shortcuts, Activated activated, Settled settled, Options options);
    // Closes the session, and with it the shortcuts; nothing is called any more.
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    void start();

    // The portal's trigger for a GTK accelerator ("<Control><Alt>k" → "CTRL+ALT+k").
    static std::string portal_trigger(std::string_view gtk_accelerator);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kiru::portal
