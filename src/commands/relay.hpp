#pragma once
// send_to_ai: the chat posted to the AI service, the streamed reply joined.

#include "bridge/command_table.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

void add_relay_commands(bridge::CommandTable& table, platform::Shell& shell);

}  // namespace kiru::commands
