#include "app/commands.hpp"

#include "commands/capture.hpp"
#include "commands/relay.hpp"
#include "commands/store.hpp"
#include "commands/window.hpp"

namespace kiru::app {

bridge::CommandTable make_command_table(Services services) {
    bridge::CommandTable table;
    commands::add_capture_commands(table, services.shell, services.displays, services.sync_display);
    commands::add_relay_commands(table, services.shell);
    auto chat_store = services.chat_store;
    if (!chat_store) chat_store = std::make_shared<commands::ChatStore>(services.shell);
    commands::add_store_commands(table, std::move(chat_store));
    commands::add_window_commands(table, services.shell, services.opener);
    // A toggle that would show the window waits for a screenshot being taken, as the tray's "Показать" does.
    commands::wait_for_capture(table, services.shell, "toggle_window");
    return table;
}

}  // namespace kiru::app
