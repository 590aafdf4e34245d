#pragma once
// The one table of the seven host commands, wired to their platform services.

#include "bridge/command_table.hpp"
#include "platform/shell.hpp"

namespace kiru::app {

struct Services {
    platform::Shell& shell;
    platform::Opener& opener;
};

bridge::CommandTable make_command_table(Services services);

}  // namespace kiru::app
