#pragma once
// One Kiru per user session: the application `com.kiru.desktop` on the session bus, exporting the desktop
// actions (toggle, shot, voice, ask) that `kiru --shot` and `gapplication action com.kiru.desktop shot` use.
// Two instances would each hold the whole chat list and each save would replace the other's chats. A second
// start hands its action, or its wish to see the window, to the first and ends. UI thread only.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "base/result.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

class SingleInstance {
  public:
    enum class Role {
        first,      // this process is Kiru: it runs, and takes the actions from others
        forwarded,  // another Kiru of this session had the name and took the request: this one ends
        alone,      // the bus refused the registration: this one runs, and nothing reaches it by the bus
    };

    // `actions`: the names exported. `unique` false registers without owning the name (test builds driven
    // by WebDriver, which starts several in a row on one bus).
    SingleInstance(std::span<const std::string_view> actions, bool unique);

    // Registers on the session bus. When another Kiru owns the name, `action` (or, without one, an
    // activation: "show yourself") goes to it; an error when it could not. Without a session bus this process
    // is the first as far as the bus can tell. `refusal` gets the bus's reason when the role is `alone`.
    Result<Role> claim(std::optional<std::string_view> action, std::string& refusal);

    // The first one's handlers: an action by name, and an activation (a plain second start).
    void on_action(std::function<void(std::string_view)> handler) { on_action_ = std::move(handler); }
    void on_activate(std::function<void()> handler) { on_activate_ = std::move(handler); }

  private:
    glib::ObjectPtr<GApplication> app_;
    std::function<void(std::string_view)> on_action_;
    std::function<void()> on_activate_;
};

}  // namespace kiru::gtk
