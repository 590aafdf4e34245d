#pragma once
// What Kiru's user reads when a question cannot be answered: an HTTP status and a short Russian text that
// says what to do. Kiru shows the text after "Сайт вернул ошибку: ". Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kiru::gateway {

struct Failure {
    int status = 500;
    std::string text;
    bool operator==(const Failure&) const = default;
};

// The message an OpenAI-compatible server put in an error body: `error.message`, a string `error`, a
// `message`, `detail`, or else the body itself as text, shortened; empty for an empty body.
std::string upstream_message(std::string_view body);

// The model's server answered `status` (not 2xx) with this body, for a request to `host`.
Failure from_upstream_status(int status, std::string_view body, std::string_view host,
                             std::string_view config_path);

// An `error` event in the stream before any content was sent; `code` is its code or type, if any.
Failure from_stream_error(std::string_view message, std::string_view code, std::string_view host,
                          std::string_view config_path);

// No model configured, and no local server found on these ports.
Failure not_configured(std::string_view config_path, const std::vector<int>& ports);
// A local server answered on `port` but lists no model.
Failure no_local_model(int port, std::string_view config_path);
// The connection to the model's server failed before a response: `reason` is the system's description.
Failure unreachable(std::string_view host, std::string_view reason, std::string_view config_path);
Failure connect_timeout(std::string_view host, long seconds);
Failure first_byte_timeout(std::string_view host, long seconds);
// The newest message's voice recording could not be turned into text.
Failure transcription_failed(std::string_view reason, std::string_view config_path);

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
