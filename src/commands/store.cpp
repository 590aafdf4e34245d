#include "commands/store.hpp"

namespace kiru::commands {

void add_store_commands(bridge::CommandTable& table, platform::Shell&) {
    table.add({"load_chats", std::nullopt,
               [](nlohmann::json, bridge::Reply& reply) {
                   reply.reject("load_chats is not available in this build yet");
               },
               {}});
    table.add({"save_chats", bridge::ArgSpec{"chats", bridge::ArgType::any},
               [](nlohmann::json, bridge::Reply& reply) {
                   reply.reject("save_chats is not available in this build yet");
               },
               {}});
}

}  // namespace kiru::commands
