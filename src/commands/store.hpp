#pragma once
// load_chats and save_chats: the chat list kept in chats.json.

#include "bridge/command_table.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

void add_store_commands(bridge::CommandTable& table, platform::Shell& shell);

}  // namespace kiru::commands
