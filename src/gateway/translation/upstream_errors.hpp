#pragma once
// What Kiru's user reads when a question cannot be answered: an HTTP status and a short Russian text that
// says what to do. Kiru shows the text after "Сайт вернул ошибку: " in a banner that is gone in 2.6 s, so
// each text holds at most banner_length characters; what there is no room for (the server's whole message,
// which setting to look at) is the failure's detail, for the log and --check. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiru::gateway {

struct Failure {
    int status = 500;
    std::string text;    // for the banner: at most banner_length characters
    std::string detail;  // for the log and the terminal, in English; empty when the text says it all
    bool operator==(const Failure&) const = default;
};

// The most characters (code points) of a text for the banner: with Kiru's "Сайт вернул ошибку: " in front,
// 80 in all, what a glance reads in the banner's time.
inline constexpr std::size_t banner_length = 60;

// The most bytes of a server's words (codec::printable) in a line of the log or of --check: a failure's
// detail, whose server message is already cut to 300 characters, and a model's name.
inline constexpr std::size_t detail_bytes = 1500;
inline constexpr std::size_t model_name_bytes = 256;

// The number of characters (code points) of UTF-8 text.
std::size_t text_length(std::string_view text);
// `text` whole when it has at most `length` characters, else its start ending in "…", `length` in all,
// never cut inside a character.
std::string cut_to(std::string_view text, std::size_t length);

// Every text below that is made from a server's words is passed through redact_secrets with `secrets` (the
// configured keys) before it is shortened, so that no part of a key survives a cut.

// The message an OpenAI-compatible server put in an error body: `error.message`, a string `error`, a
// `message`, `detail`, or else the body itself as text, runs of white space made one and cut to 300
// characters; empty for an empty body.
std::string upstream_message(std::string_view body, const std::vector<std::string>& secrets = {});

// The model's server answered `status` (not 2xx) with this body, for a request to `host`.
Failure from_upstream_status(int status, std::string_view body, std::string_view host,
                             std::string_view config_path, const std::vector<std::string>& secrets = {});

// An `error` event in the stream before any content was sent; `code` is its code or type, if any.
Failure from_stream_error(std::string_view message, std::string_view code, std::string_view host,
                          std::string_view config_path, const std::vector<std::string>& secrets = {});

// A server's message as the banner has room for: its first sentence, cut to `length`.
std::string first_sentence(std::string_view message, std::size_t length);

// No model configured, and no local server found on these ports.
Failure not_configured(std::string_view config_path, const std::vector<int>& ports);
// The server lists models but names none (a configured url without model=).
Failure no_model_named(std::string_view host, std::string_view config_path);
// The configured url cannot be read.
Failure unreadable_model_url(std::string_view config_path);
// The newest message has a picture and `model`, chosen by the gateway, is known not to see one (and no
// other model of its server does).
Failure model_cannot_see(std::string_view model);
// The connection to the model's server broke before the answer began.
Failure connection_broke(std::string_view host, std::string_view reason);
// Too many bodies are being received at once.
Failure receiving_too_much();
// A local server answered on `port` but lists no model.
Failure no_local_model(int port, std::string_view config_path);
// The connection to the model's server failed before a response: `reason` is the system's description.
Failure unreachable(std::string_view host, std::string_view reason, std::string_view config_path);
// The server on a local port the gateway found is run by `owner`, another user (nothing: who runs it could
// not be told); nothing was sent to it.
Failure stranger_server(std::string_view where, std::optional<std::uint32_t> owner,
                        std::string_view config_path);
Failure connect_timeout(std::string_view host, long seconds);
Failure first_byte_timeout(std::string_view host, long seconds);
// The newest message's voice recording could not be turned into text.
Failure transcription_failed(std::string_view reason, std::string_view config_path);

// The pictures of a question took longer to prepare than the model is given to start answering.
Failure preparation_timeout();
// The model's server sent the question elsewhere; nothing there may answer in the model's name.
Failure redirected();
// The answer took longer than `answer_s` in all.
Failure answer_timeout(std::string_view host, long seconds);

// `text` without any of `secrets` (the configured keys) and without any bearer token, for every error text
// the gateway passes on or prints: a server may echo the request's Authorization header in its error. Each
// is replaced by `secret_mark`. A key of fewer than 8 characters is hidden only as a bearer token: such a
// key is a local server's placeholder ("none", "ollama"), and hiding it everywhere would blank out ordinary
// words. After "Bearer" (any case) a word of letters alone that is no configured key is taken for prose
// ("Bearer token required"); anything else for a token.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);
inline constexpr std::string_view secret_mark = "[ключ скрыт]";

Failure bad_request(std::string_view reason);
Failure too_large(std::size_t limit_bytes);
Failure forbidden(std::string_view reason);
Failure busy(int limit);

// The host part of a URL ("api.openai.com", "127.0.0.1:11434", "[::1]:8080"), lower-cased, for texts; never
// the user or password. A URL codec::parse_http_url refuses gives codec::unreadable_url.
std::string url_host(std::string_view url);

// Whether an http(s) URL names this machine by what is written (codec::is_loopback_host, no lookup):
// 127.0.0.0/8 as an IPv4 literal, ::1, ::ffff:127.x.y.z or localhost. An unreadable URL is not loopback.
bool is_loopback_url(std::string_view url);

}  // namespace kiru::gateway
