#pragma once
// send_to_ai: the chat posted to the AI service, the streamed reply joined.

#include <memory>
#include <string>

#include "bridge/command_table.hpp"
#include "platform/http.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

// The answer to a send_to_ai call for one exchange's outcome. Pure; any thread.
bridge::Answer relay_answer(platform::HttpOutcome outcome);

// Serves send_to_ai calls. Reading the arguments and writing the request body (tens of megabytes with
// screenshots) happen on a worker of its own, the exchange on the HTTP client's worker; the answer comes back
// to the UI thread through Shell::post and is settled there.
class Relay {
  public:
    Relay(platform::Shell& shell, std::shared_ptr<platform::HttpClient> client, std::string endpoint);
    // Waits for the argument worker. Destroy a relay only when no call is in flight (the program never
    // destroys it).
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // UI thread; returns at once. `args_text` is the call's arguments object as the page sent it.
    void send(std::string args_text, bridge::Reply reply);

  private:
    struct Worker;
    platform::Shell& shell_;
    std::shared_ptr<platform::HttpClient> client_;
    std::string endpoint_;
    bridge::Command spec_;  // name and argument, for the argument error texts
    std::unique_ptr<Worker> worker_;
};

// The command as the program registers it: the compiled-in base URL and trusted roots.
void add_relay_commands(bridge::CommandTable& table, platform::Shell& shell);
// The same command over a relay of the caller's (tests: their own servers, roots and time-outs).
void add_relay_commands(bridge::CommandTable& table, std::shared_ptr<Relay> relay);

}  // namespace kiru::commands
