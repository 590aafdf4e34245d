/*
 * Binds each command name the page can call to the object that carries it out, and returns the
 * finished table. A call reaches its entry's handler, which either settles the Reply before
 * returning or moves it on to a command object that answers later. Entries that belong together
 * capture the same shared_ptr, so sending and stopping an answer, or saving and loading chats,
 * work on one state.
 */
#include "app/commands.hpp"

#include <string>

#include "commands/capture.hpp"
#include "commands/listening.hpp"
#include "commands/model_setup.hpp"
#include "commands/relay.hpp"
#include "commands/store.hpp"
#include "commands/window.hpp"
#include "config/settings.hpp"

namespace kiru::app {

using bridge::ArgSpec;
using bridge::ArgType;
using bridge::Reply;
using nlohmann::json;

// The handlers keep shared ownership of the command objects, so these live at least as long as the
// table. The shell and opener are held by reference and must outlive it.
bridge::CommandTable make_command_table(Services services) {
    platform::Shell& shell = services.shell;
    platform::Opener& opener = services.opener;
    auto capture = std::make_shared<commands::ScreenCapture>(shell, services.displays, services.sync_display);
    auto relay = services.relay;
    // A caller may supply its own relay; services.http and the configured endpoint are used just
    // when it doesn't. Send, stop, resume and follow must all capture this one object, or a stop
    // would miss the answer being written.
    if (!relay) {
        relay = std::make_shared<commands::Relay>(shell, services.http, settings::ai_chat_endpoint());
    }
    auto store = services.chat_store;
    if (!store) store = std::make_shared<commands::ChatStore>(shell, services.files);

    auto setup =
        std::make_shared<commands::ModelSetup>(shell, services.gateway_http, "http://localhost/api/setup/");

    using commands::ChatStore;
    using commands::ModelSetup;
    using commands::Relay;
    // An entry with run gets its argument as a json value; one with run_raw gets the argument text
    // itself, moved along, which spares chats of many megabytes a parse into a json tree here.
    bridge::CommandTable table{
        // `focus: false` from a capture a global shortcut started: the window comes back without the focus.
        {.name = "capture_screenshot",
         .arg = ArgSpec{.key = "focus", .optional = true},
         .run =
             [capture](json focus, Reply& reply) {
                 // The reply is moved into shared ownership because the callback may run after
                 // this handler has returned. Just a literal false leaves the focus: true, null or
                 // 0 all take it.
                 capture->run(
                     [held = bridge::share(std::move(reply))](std::string answer) {
                         held->settle(bridge::Answer::resolve_raw(std::move(answer)));
                     },
                     focus == json(false) ? commands::Focus::leave : commands::Focus::take);
             }},
        {.name = std::string(Relay::command),
         .arg = Relay::argument,
         .run_raw = [relay](std::string args,
                            Reply& reply) { relay->send(std::move(args), std::move(reply)); }},
        // The page's stop button: the answer being written is given up.
        {.name = std::string(Relay::stop_command),
         .arg = Relay::stop_argument,
         .run = [relay](json call, Reply& reply) { relay->stop(call, reply); }},
        // A page that replaced another takes over the answers it was waiting for.
        {.name = std::string(Relay::resume_command),
         .run = [relay](json, Reply& reply) { relay->resume(reply); }},
        {.name = std::string(Relay::follow_command),
         .arg = Relay::stop_argument,
         .run = [relay](json call, Reply& reply) { relay->follow(call, reply); }},
        {.name = "open_external",
         .arg = ArgSpec{"url", ArgType::string},
         .run =
             [&opener](json url, Reply& reply) {
                 bridge::settle(reply, commands::open_external(opener, url.get<std::string>()));
             }},
        // A toggle that would show the window waits for a screenshot being taken, as the tray's "Показать"
        // does.
        {.name = "toggle_window",
         .run = commands::waiting_for_capture(
             shell, "toggle_window",
             [&shell](json, Reply& reply) { bridge::settle(reply, commands::toggle_window(shell)); })},
        {.name = "quit_app",
         .run =
             [&shell](json, Reply& reply) {
                 commands::quit_app(shell);
                 reply.resolve(bridge::ok_answer());
             }},
        // Answers at once; what listening then does comes as "listen-state" events.
        {.name = std::string(commands::Listening::command),
         .arg = ArgSpec{"on", ArgType::any},
         .run =
             [listening = services.listening](json on, Reply& reply) {
                 // The spec admits any type, so the check is made here: 1 or "true" is rejected,
                 // where get<bool>() would throw.
                 if (!on.is_boolean()) {
                     reply.reject("set_listening: on must be true or false");
                     return;
                 }
                 // With no listening service the call still resolves, with ok false and an error
                 // text, so the page must look at ok.
                 if (!listening) {
                     reply.resolve(json{{"error", "нет записи звука"}, {"ok", false}});
                     return;
                 }
                 listening->set(on.get<bool>());
                 reply.resolve(bridge::ok_answer());
             }},
        {.name = std::string(ChatStore::load_command),
         .run = [store](json, Reply& reply) { store->load(std::move(reply)); }},
        {.name = std::string(ChatStore::save_command),
         .arg = ChatStore::save_argument,
         .run_raw = [store](std::string args,
                            Reply& reply) { store->save(std::move(args), std::move(reply)); }},
    };
    // The model's set-up: each asks the gateway the same way, under its own name.
    for (std::string_view name : ModelSetup::commands) {
        // The handler captures name as a view, so the text in ModelSetup::commands must outlive
        // the table; the entry's own name is a copy.
        table.add({.name = std::string(name),
                   .arg = ModelSetup::argument,
                   .run = [setup, name](json choice, Reply& reply) {
                       setup->run(name, choice, std::move(reply));
                   }});
    }
    return table;
}

}  // namespace kiru::app
