#include "commands/capture.hpp"

namespace kiru::commands {

void add_capture_commands(bridge::CommandTable& table, platform::Shell&) {
    table.add({"capture_screenshot", std::nullopt,
               [](nlohmann::json, bridge::Reply& reply) {
                   reply.reject("capture_screenshot is not available in this build yet");
               },
               {}});
}

}  // namespace kiru::commands
