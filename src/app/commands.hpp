#pragma once
// The one table of the host commands, wired to the platform services the program hands in.

#include <functional>
#include <memory>

#include "bridge/command_table.hpp"
#include "platform/displays.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {
class ChatStore;
class Listening;
class Relay;
}  // namespace kiru::commands

namespace kiru::app {

struct Services {
    platform::Shell& shell;
    platform::Opener& opener;
    // The user's files: the chat store keeps the chats with them. Must outlive the table.
    platform::Files& files;
    // The AI relay's client. Null only where `relay` is given.
    std::shared_ptr<platform::HttpClient> http = nullptr;
    // Screen capture: none in a build without a display backend, where every capture finds no screen.
    platform::Displays displays = {};
    // Sends the window requests made so far to the display server and waits until it has handled them.
    std::function<void()> sync_display = {};
    // Parts the caller made itself; null: the table makes its own. The program keeps the chat store to wait
    // for the saves still queued when it ends; tests bring relays and stores of their own (their servers,
    // clocks, shells).
    std::shared_ptr<commands::ChatStore> chat_store = nullptr;
    std::shared_ptr<commands::Relay> relay = nullptr;
    // The user's own kiru-gateway over its socket, for the model's set-up; null: the set-up is refused.
    std::shared_ptr<platform::HttpClient> gateway_http = nullptr;
    // What the computer plays, heard and transcribed; null: `set_listening` says there is no audio capture.
    std::shared_ptr<commands::Listening> listening = nullptr;
};

bridge::CommandTable make_command_table(Services services);

}  // namespace kiru::app
