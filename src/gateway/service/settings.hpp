#pragma once
// kiru-gateway's settings: one key file (codec/key_file.hpp), by default $XDG_CONFIG_HOME/kiru/gateway.conf.
// Read at start and again on SIGHUP, on the main thread; a Settings value is read-only once made, so any
// thread may read it. What a file's text means (settings.cpp) needs nothing of the system; finding and
// reading the file (settings_load.cpp) is POSIX's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gateway/pictures/picture_format.hpp"

namespace kiru::gateway {

// The process environment, injectable for tests. Returns nothing for an unset variable.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment process_environment();

// An OpenAI-compatible API: its base (…/chat/completions is appended), the model, and the key, if any. The
// key is a secret: never logged, printed or put into an error text.
struct Api {
    std::string url;
    std::string model;
    std::string api_key;
};

struct Settings {
    std::string config_path;  // where the settings are (or would be) read from; shown to the user
    bool config_read = false;

    Api upstream;            // url empty: look for a local server (local_ports)
    std::string key_source;  // "api_key", "$NAME" or empty: where the key came from, for --check
    Api transcription;       // url empty: the upstream's url and key
    bool transcription_own_key = false;
    // With no transcription url, where a local speech server is looked for when the chat's server has no
    // transcription endpoint (whisper.cpp's server, OpenAI-compatible ones), told apart by their endpoints.
    std::vector<int> transcription_local_ports{8080, 8000, 9000};
    // The file sets them: they are tried after a model server the settings name too (set-up writes them
    // when the user takes a speech server it found). Otherwise only after one the gateway found itself.
    bool transcription_ports_set = false;

    // The per-user Unix socket is always listened on (gateway/listener.hpp). `listen=host:port` adds a TCP
    // listener: listen_tcp is then set, and the host (an IP address or localhost, without brackets) and port
    // are those given; listen_loopback by codec::is_loopback_host. Without listen_tcp the address is not
    // listened on.
    bool listen_tcp = false;
    std::string listen_host = "127.0.0.1";
    int listen_port = 47615;
    bool listen_loopback = true;

    int max_images = 4;
    int max_image_side = 0;  // a cap on the long side on top of the model's size rule; 0: the rule alone
    PictureFormat image_format = PictureFormat::jpeg;  // `auto`: JPEG for opaque pictures
    std::size_t max_body = std::size_t{256} << 20;
    // An answer's text toward Kiru; a model that goes on past it is broken off there.
    std::size_t max_answer = std::size_t{16} << 20;
    int max_requests = 64;
    std::optional<std::string> system_prompt;
    std::vector<int> local_ports{11434, 8080, 1234};

    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds first_byte{90'000};
    std::chrono::milliseconds idle{15'000};
    std::chrono::milliseconds stall{120'000};
    std::chrono::milliseconds answer{600'000};  // the bound on an answer's whole time

    // Things the user should know that do not stop the gateway (a non-loopback address, unknown keys).
    std::vector<std::string> warnings;
};

// The byte-order mark an editor may put before a UTF-8 file; a settings file may start with it.
inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// No settings file is larger; a larger one is no settings file, and not held in memory.
inline constexpr std::size_t max_settings_size = std::size_t{1} << 20;

// The default settings path: $XDG_CONFIG_HOME/kiru/gateway.conf, or ~/.config/kiru/gateway.conf.
std::string default_config_path(const Environment& env);

// Reads the settings. A missing file at the default path means the defaults (zero-config); a missing file
// given with --config (`explicit_path`) is an error, and so is anything but a regular file (a FIFO is not
// waited on). A file that holds an api_key and is readable by group or others is refused, as ssh refuses such
// a private key. Error texts are for the terminal, in English; they name the file and line but never quote a
// line or a value, which may be a key. No side effects: calling it again (a reload) changes nothing else.
Result<Settings> load_settings(const std::string& path, bool explicit_path, const Environment& env);

// The settings without a file: the defaults, and the key the environment gives.
Result<Settings> default_settings(const std::string& path, const Environment& env);

// What load_settings makes of `text` as the file at `path`, whose texts it names; nothing is read from
// anywhere. `open_to_others`: the file may be read by group or others, which a file holding an api_key must
// not be.
Result<Settings> settings_from_text(std::string_view text, const std::string& path, const Environment& env,
                                    bool open_to_others = false);

}  // namespace kiru::gateway
