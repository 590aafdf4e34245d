// kiru-gateway: the AI service Kiru talks to. Listens on a Unix socket only its user can reach (and on TCP
// when listen= says so) for Kiru's /api/chat and forwards each chat to an OpenAI-compatible model, hosted or
// local. Here the command line is read; gateway/service/service.hpp is the process that runs.

#include <malloc.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <glib.h>

#include "gateway/service/service.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/setup/setup.hpp"
#include "support/glib/owned.hpp"

namespace {

using namespace kiru::gateway;
namespace glib = kiru::glib;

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
    ServiceOptions args;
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
    Service service(std::move(args), env);
    return service.run();
}
