#pragma once
// The program's command table as the unit tests serve it: the real file and HTTP services, with the shell,
// opener, displays and parts a test brings.

#include <memory>

#include "app/commands.hpp"
#include "commands/relay.hpp"
#include "commands/store.hpp"
#include "platform/curl/curl_client.hpp"
#include "platform/posix/files.hpp"

namespace kiru::testing {

inline platform::Files& real_files() {
    static posix::Files files;
    return files;
}

struct Parts {
    platform::Displays displays = {};
    std::shared_ptr<commands::Relay> relay = nullptr;
    std::shared_ptr<commands::ChatStore> chat_store = nullptr;
};

inline bridge::CommandTable program_table(platform::Shell& shell, platform::Opener& opener,
                                          Parts parts = {}) {
    std::shared_ptr<platform::HttpClient> http;
    if (!parts.relay) http = std::make_shared<platform::CurlClient>(platform::CurlOptions{});
    return app::make_command_table({.shell = shell,
                                    .opener = opener,
                                    .files = real_files(),
                                    .http = std::move(http),
                                    .displays = parts.displays,
                                    .chat_store = std::move(parts.chat_store),
                                    .relay = std::move(parts.relay)});
}

}  // namespace kiru::testing
