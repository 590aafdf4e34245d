#pragma once
// The model's set-up from Kiru's window: setup_look, setup_models, setup_check and setup_save post their
// argument to the user's own kiru-gateway (over its per-user socket, whatever service the chat goes to),
// which does the work with the terminal set-up's own code, and answer with the object it sent back. A key
// the page passes goes to the gateway once and is never part of an answer, a log line or a rejection.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"
#include "platform/http.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

class ModelSetup {
  public:
    static constexpr std::array<std::string_view, 4> commands{"setup_look", "setup_models", "setup_check",
                                                              "setup_save"};
    // The argument of all but setup_look: the choice, an object the gateway reads.
    inline static const bridge::ArgSpec argument{"choice", bridge::ArgType::any, true};

    // `client`: null where no gateway can be reached (every call is rejected then). `base`: the address
    // the request's name is added to, "http://localhost/api/setup/".
    ModelSetup(platform::Shell& shell, std::shared_ptr<platform::HttpClient> client, std::string base);

    // UI thread; returns at once. `command` is one of `commands`.
    void run(std::string_view command, const nlohmann::json& choice, bridge::Reply reply);

    // The answer to a call for the gateway's outcome. Pure; any thread.
    static bridge::Answer answer_for(const platform::HttpOutcome& outcome);

  private:
    platform::Shell& shell_;
    std::shared_ptr<platform::HttpClient> client_;
    std::string base_;
};

}  // namespace kiru::commands
