// kiru-gateway: the AI service Kiru talks to. Listens on a Unix socket only its user can reach (and on TCP
// when listen= says so) for Kiru's /api/chat and forwards each chat to an OpenAI-compatible model, hosted or
// local.

#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codec/url.hpp"
#include "codec/utf8.hpp"
#include "gateway/service/pid_file.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/setup/check.hpp"
#include "gateway/setup/setup.hpp"
#include "gateway/transport/listener.hpp"
#include "gateway/transport/server.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace {

using namespace kiru::gateway;
namespace glib = kiru::glib;
using kiru::codec::printable;

constexpr const char* usage =
    "Usage: kiru-gateway [--config FILE] [--check]\n"
    "       kiru-gateway setup [--config FILE]\n"
    "\n"
    "The AI service Kiru talks to: takes Kiru's chats on its per-user socket ($XDG_RUNTIME_DIR/kiru/\n"
    "gateway.sock) and forwards them to an OpenAI-compatible model (OpenAI, OpenRouter, Groq, a local\n"
    "Ollama or llama.cpp server, ...).\n"
    "\n"
    "  --config FILE  read the settings from FILE instead of $XDG_CONFIG_HOME/kiru/gateway.conf\n"
    "  --check        say which server and model would answer, ask it one tiny question, and exit:\n"
    "                 0 when it answered, 1 when not\n"
    "  --help         this text\n"
    "  setup          set it up in a conversation on the terminal (in Russian): finds the local servers,\n"
    "                 asks for the server, key and model, checks them and writes the settings file\n"
    "                 (setup --help says more)\n"
    "\n"
    "Without a settings file the gateway looks for a local server on 127.0.0.1 (ports 11434, 8080, 1234)\n"
    "and uses OPENAI_API_KEY when it is set. SIGHUP reads the settings again. See man kiru-gateway or the\n"
    "README for every setting.\n";

struct Args {
    std::string config;
    bool config_given = false;
    bool check = false;
};

int run_check(const Gateway& gateway) {
    const Settings& s = gateway.settings();
    std::printf("settings: %s%s\n", s.config_path.c_str(), s.config_read ? "" : " (not found: defaults)");
    std::printf("key: %s\n", s.upstream.api_key.empty()  ? "none"
                             : s.key_source == "api_key" ? "api_key in the settings file"
                                                         : ("from " + s.key_source).c_str());
    std::fflush(stdout);
    auto outcome = ask_model(gateway, [](const Api& api) {
        std::printf("upstream: %s\nmodel: %s\nasking one short question...\n",
                    printable(kiru::codec::url_for_display(api.url)).c_str(),
                    printable(api.model, model_name_bytes).c_str());
        std::fflush(stdout);
    });
    using End = CheckOutcome::End;
    switch (outcome.end) {
        case End::answered:
            std::printf("OK: the model answered: %s\n",
                        outcome.text.empty() ? "(an empty answer)" : printable(outcome.text).c_str());
            break;
        case End::refused:
            std::printf("FAILED: %s\n", printable(outcome.text).c_str());
            break;
        case End::broke_off:
            std::printf("FAILED: the answer broke off\n");
            break;
        case End::dropped:
            std::printf("FAILED: given up\n");
            break;
        case End::timed_out:
            std::printf("FAILED: no answer in time\n");
            break;
    }
    std::fflush(stdout);
    return outcome.end == End::answered ? 0 : 1;
}

// A process that can hold more connections than the usual soft limit of 1,024 should: the hard limit is the
// system's word on it.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool same_listening(const Settings& a, const Settings& b) {
    return a.listen_tcp == b.listen_tcp && a.listen_host == b.listen_host && a.listen_port == b.listen_port;
}

}  // namespace

int main(int argc, char** argv) {
    // Every question parses its chat into buffers of tens of megabytes. glibc serves such sizes with a
    // fresh mmap, whose pages each fault in again, unless a large block freed earlier has raised its
    // threshold; the pictures' pixels, now on 2 MB pages beyond that threshold's reach, no longer do, and a
    // question whose pictures were all prepared took 45 ms instead of 3. These are the values glibc itself
    // settles on after freeing a 32 MB block.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    g_set_prgname("kiru-gateway");
    // GLib converts what g_printerr prints to the locale's character set, and this program sets no locale:
    // its Russian texts, and a server's words in any script, came out as "?". They are UTF-8 already.
    g_set_printerr_handler([](const gchar* text) { std::fputs(text, stderr); });
    if (argc >= 2 && std::string_view(argv[1]) == "setup") return run_setup({argv + 2, argv + argc});
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--check") {
            args.check = true;
        } else if (a == "--config" && i + 1 < argc) {
            args.config = argv[++i];
            args.config_given = true;
        } else if (a.starts_with("--config=")) {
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
    if (glib::CharPtr absolute{g_canonicalize_filename(args.config.c_str(), nullptr)})
        args.config = absolute.get();
    auto settings = load_settings(args.config, args.config_given, env);
    if (!settings) {
        std::fprintf(stderr, "kiru-gateway: %s\n", settings.error().c_str());
        return 1;
    }
    for (const auto& w : settings->warnings) std::fprintf(stderr, "kiru-gateway: warning: %s\n", w.c_str());

    // A client that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGQUIT ends the gateway as SIGTERM does, through the loop; GLib watches only some signals itself, so
    // it is read from a descriptor. Blocked before any thread starts, so that every thread leaves it alone.
    sigset_t quit_set;
    sigemptyset(&quit_set);
    sigaddset(&quit_set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quit_set, nullptr);
    int quit_fd = signalfd(-1, &quit_set, SFD_CLOEXEC | SFD_NONBLOCK);
    raise_descriptor_limit();

    glib::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    int code = 0;
    {
        Gateway gateway(std::move(settings.value()));
        if (args.check) {
            code = run_check(gateway);
        } else {
            // Before anyone can know the gateway is there, so that a SIGTERM at once still ends it cleanly.
            std::vector<glib::SourcePtr> signals;
            auto on_signal = [&](int number, GSourceFunc handler, gpointer data) {
                signals.emplace_back(g_unix_signal_source_new(number));
                g_source_set_callback(signals.back().get(), handler, data, nullptr);
                g_source_attach(signals.back().get(), nullptr);
            };
            auto quit = [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_CONTINUE;
            };
            on_signal(SIGTERM, quit, loop.get());
            on_signal(SIGINT, quit, loop.get());
            if (quit_fd >= 0) {
                signals.emplace_back(g_unix_fd_source_new(quit_fd, G_IO_IN));
                g_source_set_callback(signals.back().get(),
                                      G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer l) -> gboolean {
                                          signalfd_siginfo info{};
                                          while (::read(fd, &info, sizeof info) > 0) {
                                          }
                                          g_main_loop_quit(static_cast<GMainLoop*>(l));
                                          return G_SOURCE_CONTINUE;
                                      }),
                                      loop.get(), nullptr);
                g_source_attach(signals.back().get(), nullptr);
            }
            on_signal(
                SIGUSR1,
                [](gpointer) -> gboolean {
                    g_printerr("kiru-gateway: SIGUSR1 means nothing here; SIGHUP reads the settings again\n");
                    return G_SOURCE_CONTINUE;
                },
                nullptr);
            struct Reload {
                Gateway* gateway;
                std::string path;
                bool explicit_path;
                Environment env;
            };
            Reload reload{&gateway, args.config, args.config_given, env};
            on_signal(
                SIGHUP,
                [](gpointer p) -> gboolean {
                    glib::guarded("reloading the settings", [&] {
                        auto* r = static_cast<Reload*>(p);
                        auto fresh = load_settings(r->path, r->explicit_path, r->env);
                        if (!fresh) {
                            g_printerr(
                                "kiru-gateway: the settings were not reloaded: %s; the ones in use stay\n",
                                fresh.error().c_str());
                            return;
                        }
                        for (const auto& w : fresh->warnings)
                            g_printerr("kiru-gateway: warning: %s\n", w.c_str());
                        if (!same_listening(fresh.value(), r->gateway->settings()))
                            g_printerr(
                                "kiru-gateway: a changed listen= takes a restart; listening as before\n");
                        r->gateway->reload(std::move(fresh.value()));
                        g_printerr("kiru-gateway: settings reloaded from %s\n", r->path.c_str());
                    });
                    return G_SOURCE_CONTINUE;
                },
                &reload);

            auto listeners = open_listeners(gateway.settings(), env);
            if (!listeners) {
                std::fprintf(stderr, "kiru-gateway: %s\n", listeners.error().c_str());
                return 1;
            }
            std::string where;
            for (const auto& l : listeners->sockets) where += (where.empty() ? "" : ", ") + l.description;
            std::vector<OwnSocketFile> own_files = std::move(listeners->files);
            // Where `kiru-gateway setup` finds whom to tell of new settings; under socket activation systemd
            // is the one to ask, and there is no folder of its own to write in.
            std::optional<OwnPidFile> pid_file =
                listeners->own_folder.empty() ? std::nullopt : OwnPidFile::write(listeners->own_folder);
            gateway.serve(std::move(listeners->sockets));
            const Settings& s = gateway.settings();
            std::string upstream = s.upstream.url.empty() ? "a local server on 127.0.0.1 (found when asked)"
                                                          : kiru::codec::url_for_display(s.upstream.url);
            std::fprintf(stderr, "kiru-gateway: listening on %s, model server: %s\n", where.c_str(),
                         upstream.c_str());
            g_main_loop_run(loop.get());
            for (auto& source : signals) g_source_destroy(source.get());
            std::fprintf(stderr, "kiru-gateway: stopped\n");
        }
    }
    if (quit_fd >= 0) ::close(quit_fd);
    return code;
}
