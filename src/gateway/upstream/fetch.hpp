#pragma once
// A whole answer over HttpFetch, and the pieces every request to a model's server shares: the key as a
// bearer token, the time-out, the reason a request failed told without any key. Loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

// Adds the key, when there is one, as a bearer token. The key goes nowhere else.
void authorize(HttpRequest& request, const std::string& api_key);

// Whether a status sends the request elsewhere.
inline bool is_redirect(int status) {
    return status >= 300 && status < 400;
}

inline bool is_success(int status) {
    return status >= 200 && status < 300;
}

// Whose the model's server may be: without a url in the settings, one the gateway found on a local port.
inline Peer upstream_peer(const Settings& settings) {
    return settings.upstream.url.empty() ? Peer::found : Peer::named;
}

// Every key the settings hold (the upstream's and the transcription server's): what redact_secrets hides.
std::vector<std::string> configured_keys(const Settings& settings);

// The reason a request failed, for the user: the HTTP library's words, cut to one line, without `secrets`
// and without any bearer token.
std::string describe_error(const HttpFailure& failure, const std::vector<std::string>& secrets = {});

// Why a refused request was given up, for the log: "127.0.0.1:11434 is run by uid 1002, another user;
// nothing was sent to it", or that its owner could not be told.
std::string refusal_text(const HttpPeer& peer);

// "16 МБ": a cap on an answer, for the user.
std::string megabytes(std::size_t bytes);

// `base` and `path` with one slash between them.
std::string join_url(std::string_view base, std::string_view path);

// A whole answer, read to its end but never past `limit` bytes.
struct Fetched {
    int status = 0;     // 0: no response came
    std::string body;   // as far as it was read
    std::string error;  // why there is no response or no whole body; empty when all went well
    bool timed_out = false;
    bool cancelled = false;  // by the time running out, or by the peer check
    // The uid a server on this machine runs as, when the request's connection was made for it and looked at.
    std::optional<std::uint32_t> owner;
    // The server was found by looking and is another user's (or its owner could not be told): the request
    // was given up before anything was written (peer_owner.hpp).
    bool stranger = false;
    // The URL cannot be read: nothing was sent.
    bool bad_url = false;
};

// Sends `request` and reads its answer. A redirect's body is not read. `timeout` 0 is none; otherwise the
// request is given up when it passes. `done` runs once, from the loop, unless the request is dropped first:
// dropping it cancels the request (closing its connection) and `done` never runs. It may drop the request
// from inside `done`.
[[nodiscard]] std::unique_ptr<Loop::Pending> fetch(HttpFetch& http, Loop& loop, HttpRequest request,
                                                   std::size_t limit, std::chrono::milliseconds timeout,
                                                   std::function<void(Fetched)> done);

// The same over a request another way of starting gives (the HTTP library's own message).
[[nodiscard]] std::unique_ptr<Loop::Pending> fetch(
    const std::function<std::unique_ptr<HttpFetch::Call>(HttpEvents)>& start, Loop& loop, std::size_t limit,
    std::chrono::milliseconds timeout, std::function<void(Fetched)> done);

// Requests that go with their owner: the set drops every one still running when it goes. Loop thread only.
class Requests {
  public:
    // Takes the request `start` makes, handing it the id its `done` gives back to finished().
    void add(const std::function<std::unique_ptr<Loop::Pending>(std::uint64_t id)>& start) {
        const auto id = next_++;
        auto request = start(id);
        if (request) running_[id] = std::move(request);
    }
    // Drops the request; safe from inside its own `done`.
    void finished(std::uint64_t id) {
        auto it = running_.find(id);
        if (it == running_.end()) return;
        auto request = std::move(it->second);
        running_.erase(it);
    }

  private:
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Loop::Pending>> running_;
};

}  // namespace kiru::gateway
