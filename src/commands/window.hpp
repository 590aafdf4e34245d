#pragma once
// The window and shell commands: toggle_window, quit_app, open_external. UI thread only.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

// Whether a window brought back takes the keyboard focus: the page's and the tray's actions do; a global
// shortcut's, started while the user types elsewhere, leaves it where it is.
enum class Focus { take, leave };

// Hides a visible window, unless the tray has no host to bring it back; shows a hidden one, keeps it above
// others and focuses it (or, with Focus::leave, shows it above the others unfocused).
Status toggle_window(platform::Shell& shell, Focus focus = Focus::take);

// Asks the event loop to end with code 0, or ends the process at once when the loop cannot be reached.
void quit_app(platform::Shell& shell);

// Only web, mail and phone links reach the default handler: a file: or custom-scheme URL would let the page
// open local files or start programs.
bool is_openable_url(const std::string& url);
// C0 and C1 control characters and DEL (U+0000 included), in UTF-8 text.
bool has_control_characters(std::string_view text);
Status open_external(platform::Opener& opener, const std::string& url);

}  // namespace kiru::commands
