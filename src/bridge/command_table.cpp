/*
 * Finds a command by name, takes its declared argument out of the page's JSON and runs its
 * handler. dispatch is the path of a call: either run_raw gets the text unparsed, or
 * extract_arg_from_text parses it and run gets the value. Failures on the way become rejections of
 * the Reply, which a handler receives by reference and may move out to settle later.
 */
#include "bridge/command_table.hpp"

#include <exception>
#include <utility>

#include "codec/json_text.hpp"

namespace kiru::bridge {

Result<nlohmann::json> extract_arg(const Command& command, nlohmann::json args) {
    if (!command.arg) return nlohmann::json();
    const ArgSpec& wanted = *command.arg;
    nlohmann::json* value = nullptr;
    if (args.is_object()) {
        auto it = args.find(wanted.key);
        if (it != args.end()) value = &*it;
    }
    // Only an absent key counts as missing. A key present with null goes on to the type check,
    // which it passes for ArgType::any and fails for ArgType::string, optional or not.
    if (!value && wanted.optional) return nlohmann::json();
    if (!value) {
        return make_error("invalid args `" + wanted.key + "` for command `" + command.name + "`: command " +
                          command.name + " missing required key " + wanted.key);
    }
    if (wanted.type == ArgType::string && !value->is_string()) {
        return make_error("invalid args `" + wanted.key + "` for command `" + command.name +
                          "`: invalid type: " + codec::describe_type(*value) + ", expected a string");
    }
    return std::move(*value);  // a copy would cost a chat's megabytes and recurse once per level
}

Result<nlohmann::json> extract_arg_from_text(const Command& command, std::string_view args_text) {
    auto args = codec::parse(args_text);
    if (!args) {
        return make_error("invalid args for command `" + command.name + "`: " + args.error());
    }
    return extract_arg(command, std::move(*args));
}

CommandTable::CommandTable(std::initializer_list<Command> commands) {
    for (const Command& command : commands) add(command);
}

void CommandTable::add(Command command) {
    std::string name = command.name;
    // A second command of the same name replaces the first.
    commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

void CommandTable::dispatch(const std::string& name, std::string args_text, Reply reply) const {
    const Command* command = find(name);
    if (!command) {
        reply.reject("Command " + name + " not found");
        return;
    }
    // Unless the handler moves the Reply out, it is still held here and the catch blocks can
    // reject it. Once moved or settled it has no sink, and reject does nothing.
    try {
        if (command->run_raw) {
            command->run_raw(std::move(args_text), reply);
            return;
        }
        auto arg = extract_arg_from_text(*command, args_text);
        if (!arg) {
            reply.reject(arg.error());
            return;
        }
        command->run(std::move(*arg), reply);
    } catch (const std::exception& e) {
        reply.reject(e.what());
    } catch (...) {
        reply.reject("command " + name + " failed");
    }
}

}  // namespace kiru::bridge
