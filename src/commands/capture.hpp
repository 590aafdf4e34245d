#pragma once
// capture_screenshot: the first display as a PNG data URL.

#include "bridge/command_table.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

void add_capture_commands(bridge::CommandTable& table, platform::Shell& shell);

}  // namespace kiru::commands
