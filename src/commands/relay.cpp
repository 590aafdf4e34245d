#include "commands/relay.hpp"

namespace kiru::commands {

void add_relay_commands(bridge::CommandTable& table, platform::Shell&) {
    table.add({"send_to_ai", bridge::ArgSpec{"payload", bridge::ArgType::any},
               [](nlohmann::json, bridge::Reply& reply) {
                   reply.reject("send_to_ai is not available in this build yet");
               },
               {}});
}

}  // namespace kiru::commands
