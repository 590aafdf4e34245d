#pragma once
// The one table of the seven host commands, wired to their platform services.

#include <functional>
#include <memory>

#include "bridge/command_table.hpp"
#include "platform/displays.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {
class ChatStore;
}

namespace kiru::app {

struct Services {
    platform::Shell& shell;
    platform::Opener& opener;
    // Screen capture: null in a build without a display backend, where every capture finds no screen.
    platform::Displays* displays = nullptr;
    // Sends the window requests made so far to the display server and waits until it has handled them.
    std::function<void()> sync_display = {};
    // The chat file's writer; the program keeps it to wait for the saves still queued when it ends. Null: the
    // table makes its own.
    std::shared_ptr<commands::ChatStore> chat_store = nullptr;
};

bridge::CommandTable make_command_table(Services services);

}  // namespace kiru::app
