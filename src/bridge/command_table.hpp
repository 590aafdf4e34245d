#pragma once
// The one table of host commands and the rules for their arguments. No GUI types: the channel of each
// platform hands every page call to dispatch() on the UI thread.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bridge/reply.hpp"

namespace kiru::bridge {

enum class ArgType { any, string };

struct ArgSpec {
    std::string key;
    ArgType type = ArgType::any;
    // A missing key is then null rather than an error.
    bool optional = false;
};

// One row of the table, written with designated initialisers: {.name = ..., .arg = ..., .run = ...}.
struct Command {
    using Run = std::function<void(nlohmann::json arg, Reply& reply)>;
    using RunRaw = std::function<void(std::string args_text, Reply& reply)>;

    std::string name;
    std::optional<ArgSpec> arg = std::nullopt;
    // Runs on the UI thread with the argument's value (null for a command without an argument). A command
    // that leaves the UI thread moves the Reply into its work and settles it later through Shell::post; one
    // that throws while it still holds the Reply has its call rejected with the exception's text.
    Run run = {};
    // For commands whose arguments may be tens of megabytes: they get the argument text unparsed and read
    // it off the UI thread with extract_arg_from_text(). Set instead of `run`.
    RunRaw run_raw = {};
};

// Takes the command's argument out of the arguments text (a JSON object; anything else has no members).
// The error is the exact rejection text the page receives.
Result<nlohmann::json> extract_arg_from_text(const Command& command, std::string_view args_text);
// Takes the argument out of `args` (moved in: the value is moved out, never copied).
Result<nlohmann::json> extract_arg(const Command& command, nlohmann::json args);

class CommandTable {
  public:
    CommandTable() = default;
    CommandTable(std::initializer_list<Command> commands);

    void add(Command command);
    const Command* find(std::string_view name) const;

    // UI thread. Routes one call and guarantees it is settled exactly once: a thrown exception becomes a
    // rejection.
    void dispatch(const std::string& name, std::string args_text, Reply reply) const;

  private:
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace kiru::bridge
