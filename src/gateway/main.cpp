// kiru-gateway: the AI service Kiru talks to. Listens on 127.0.0.1:47615 for Kiru's /api/chat and forwards
// each chat to an OpenAI-compatible model, hosted or local.

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/chat_request.hpp"
#include "gateway/server.hpp"
#include "gateway/settings.hpp"
#include "gateway/upstream.hpp"
#include "gateway/upstream_errors.hpp"
#include "platform/glib/owned.hpp"

namespace {

using namespace kiru::gateway;

// Printed to stdout with exit code 0 for --help, and to stderr with exit code 2 after an argument
// that is not known.
constexpr const char* usage =
    "Usage: kiru-gateway [--config FILE] [--check]\n"
    "\n"
    "The AI service Kiru talks to: takes Kiru's chats on http://127.0.0.1:47615/api/chat and forwards them\n"
    "to an OpenAI-compatible model (OpenAI, OpenRouter, Groq, a local Ollama or llama.cpp server, ...).\n"
    "\n"
    "  --config FILE  read the settings from FILE instead of $XDG_CONFIG_HOME/kiru/gateway.conf\n"
    "  --check        say which server and model would answer, ask it one tiny question, and exit:\n"
    "                 0 when it answered, 1 when not\n"
    "  --help         this text\n"
    "\n"
    "Without a settings file the gateway looks for a local server on 127.0.0.1 (ports 11434, 8080, 1234)\n"
    "and uses OPENAI_API_KEY when it is set. See man kiru-gateway or the README for every setting.\n";

// What the command line asked for. config_given is kept apart from config because main later fills
// config with the default path, and load_settings is still told whether the user named the file.
struct Args {
    std::string config;
    bool config_given = false;
    bool check = false;
};

// Runs --check: finds the model server through the gateway's resolver, sends it one question, and
// turns the loop until some callback quits it. Every outcome is a callback that prints one result
// line and calls g_main_loop_quit; only a stream that ends without an error sets the exit code to
// 0. The locals below are captured by reference, so they have to outlive the call.
int run_check(Gateway& gateway, GMainLoop* loop) {
    const Settings& s = gateway.settings();
    std::printf("settings: %s%s\n", s.config_path.c_str(), s.config_read ? "" : " (not found: defaults)");
    // Tells where the key came from and never the key itself, so the output can be shown to
    // others.
    std::printf("key: %s\n", s.upstream.api_key.empty()  ? "none"
                             : s.key_source == "api_key" ? "api_key in the settings file"
                                                         : ("from " + s.key_source).c_str());
    // Stdout is fully buffered when it goes to a pipe; flushing shows these lines before the wait
    // for the network starts.
    std::fflush(stdout);
    // Failure is the starting value, so the failing callbacks and the time limit only have to quit
    // the loop.
    int code = 1;
    // Held out here, not in the resolver's callback, because the chat goes on after that callback
    // has returned.
    std::unique_ptr<ChatCall> call;
    std::string answer;
    gateway.resolver().resolve([&](std::variant<Api, Failure> result) {
        if (auto* failure = std::get_if<Failure>(&result)) {
            std::printf("FAILED: %s\n", failure->text.c_str());
            g_main_loop_quit(loop);
            return;
        }
        const Api& api = std::get<Api>(result);
        std::printf("upstream: %s\nmodel: %s\nasking one short question...\n", api.url.c_str(),
                    api.model.c_str());
        std::fflush(stdout);
        PreparedChat chat;
        chat.locale = "ru";
        chat.persona = "check";
        chat.messages.push_back({"user", true, {make_text_part("Ответь одним словом: «работает».")}});
        std::string body = write_upstream_request(chat, api.model, system_prompt("", "ru", std::nullopt), {});
        // The host name goes into the error texts. The handlers below copy it, since this local is
        // gone by the time they run.
        std::string host = url_host(api.url);
        ChatCall::Events events;
        events.on_head = [] {};
        events.on_activity = [] {};
        events.on_failed_status = [&, host](int status, std::string text) {
            std::printf("FAILED: %s\n", from_upstream_status(status, text, host, s.config_path).text.c_str());
            g_main_loop_quit(loop);
        };
        events.on_events = [&, host](std::vector<StreamEvent>& list) {
            for (auto& e : list) {
                // The answer comes in pieces over any number of batches; they are joined here and
                // printed once, at the end.
                if (e.kind == StreamEvent::Kind::piece) answer += e.text;
                if (e.kind == StreamEvent::Kind::error) {
                    std::printf("FAILED: %s\n",
                                from_stream_error(e.text, e.code, host, s.config_path).text.c_str());
                    // An error inside the stream ends the check at once: the rest of the batch is
                    // skipped and the exit code stays 1, even if pieces of an answer came before
                    // it.
                    g_main_loop_quit(loop);
                    return;
                }
            }
        };
        events.on_end = [&](std::string error) {
            // An empty error text means that the stream ended properly. An answer with no text
            // still counts as success, because the server and the model did respond.
            if (error.empty()) {
                std::printf("OK: the model answered: %s\n",
                            answer.empty() ? "(an empty answer)" : answer.c_str());
                code = 0;
            } else {
                std::printf("FAILED: the answer broke off: %s\n", error.c_str());
            }
            g_main_loop_quit(loop);
        };
        events.on_no_response = [&](Failure failure) {
            std::printf("FAILED: %s\n", failure.text.c_str());
            g_main_loop_quit(loop);
        };
        call = std::make_unique<ChatCall>(gateway.sessions(), api, std::move(body), s, std::move(events));
    });
    // A server that accepts and never answers must not keep --check waiting for ever.
    guint limit = g_timeout_add(
        static_cast<guint>(s.first_byte.count() + s.connect.count()),
        [](gpointer l) -> gboolean {
            // This one timer starts before the loop and covers the lookup, the connection and the
            // whole answer; nothing restarts it. The lambda captures nothing, as a GLib callback
            // must be a plain function pointer, so the loop comes in as its user data.
            std::printf("FAILED: no answer in time\n");
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(limit);
    // Ends the call while everything its handlers refer to is still there. Left to the end of the
    // scope, it would outlive `answer`, which is declared after it and so destroyed first.
    call.reset();
    std::fflush(stdout);
    return code;
}

}  // namespace

// Exit codes: 0 for --help, a normal stop or a check that was answered; 1 for settings that cannot
// be loaded, a failed listen or a failed check; 2 for a bad argument.
int main(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--check") {
            // The next branch needs a value after --config; as the last argument it falls through
            // to the unknown-argument error.
            args.check = true;
        } else if (a == "--config" && i + 1 < argc) {
            // Steps over the value, so that the loop does not read the file name as an option. If
            // --config is given twice, the last one wins.
            args.config = argv[++i];
            args.config_given = true;
        } else if (a.starts_with("--config=")) {
            // "--config=" is 9 characters long: "--config=/tmp/k.conf" leaves "/tmp/k.conf".
            args.config = a.substr(9);
            args.config_given = true;
        } else {
            std::fprintf(stderr, "kiru-gateway: unknown argument %s\n\n%s", a.c_str(), usage);
            return 2;
        }
    }
    auto env = process_environment();
    if (!args.config_given) args.config = default_config_path(env);
    // Texts name the settings file; a relative name means nothing to a reader elsewhere.
    if (kiru::glib::CharPtr absolute{g_canonicalize_filename(args.config.c_str(), nullptr)})
        args.config = absolute.get();
    auto settings = load_settings(args.config, args.config_given, env);
    if (!settings) {
        std::fprintf(stderr, "kiru-gateway: %s\n", settings.error().c_str());
        return 1;
    }
    // Warnings do not stop the start. They are printed here because the settings are moved into
    // the Gateway below and read only through gateway.settings() from then on.
    for (const auto& w : settings->warnings) std::fprintf(stderr, "kiru-gateway: warning: %s\n", w.c_str());

    // A client that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Created before the Gateway and outside its block, so the loop is still there while the
    // Gateway is destroyed.
    kiru::glib::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    int code = 0;
    {
        Gateway gateway(std::move(settings.value()));
        if (args.check) {
            code = run_check(gateway, loop.get());
        } else {
            // Before anyone can know the gateway is there, so that a SIGTERM at once still ends it cleanly.
            auto quit = [](gpointer l) -> gboolean {
                // Only quits the loop, so main carries on after g_main_loop_run and the Gateway's
                // destructor runs. GLib calls this from the loop, not in signal context; a signal
                // that arrives before the loop runs stays pending until it does.
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            };
            g_unix_signal_add(SIGTERM, quit, loop.get());
            g_unix_signal_add(SIGINT, quit, loop.get());
            if (auto st = gateway.listen(); !st) {
                std::fprintf(stderr, "kiru-gateway: %s\n", st.error().c_str());
                return 1;
            }
            const Settings& s = gateway.settings();
            // An empty URL means that none is configured, so there is no server to name yet.
            std::string upstream =
                s.upstream.url.empty() ? "a local server on 127.0.0.1 (found when asked)" : s.upstream.url;
            std::fprintf(stderr, "kiru-gateway: listening on http://%s, model server: %s\n",
                         gateway.address().c_str(), upstream.c_str());
            g_main_loop_run(loop.get());
            std::fprintf(stderr, "kiru-gateway: stopped\n");
        }
    }
    return code;
}
