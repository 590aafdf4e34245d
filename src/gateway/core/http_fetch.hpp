#pragma once
// The HTTP the gateway's logic asks of its platform: one request out, its answer's head and body back in
// pieces, paused while the reader is behind, cancelled at any time. libsoup answers it in kiru-gateway;
// another platform brings its own. Loop thread only; every event is delivered from the loop, never from
// inside start().
//
// Every request carries the user's key, so none follows a redirect: a 3xx answer comes back as it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/ascii.hpp"

namespace kiru::gateway {

// Who a request to this machine may reach.
enum class Peer {
    // A server the settings or the user named: whoever runs it, it is the user's choice. Another user's is
    // noted in the log, nothing more.
    named,
    // A server found by looking on a port: only a trusted owner's (trusted_owner). Another's connection is
    // shut before anything is written, the request given up, and the log says whose it was.
    found,
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The last value of header `name` (in any case); nothing when there is none.
inline std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : headers) {
        if (codec::ascii_iequals(n, name)) found = v;
    }
    return found;
}

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    // Sent with its type when either is set (a POST with no body still says it has none).
    std::string content_type;
    std::string body;
    Peer peer = Peer::named;
    // Safe to send on a kept connection: one the server closed meanwhile is retried on a new one before any
    // answer came. Without it a request with a body opens a connection of its own.
    bool reuse_connection = false;
};

struct HttpHead {
    int status = 0;
    HttpHeaders headers;
};

// Why a request ended without its whole answer.
struct HttpFailure {
    // The library's own words, for the user (may hold several lines); empty when it gave none.
    std::string message;
    // Cancelled: by the peer check (HttpPeer::refused), or by the library's own reasons.
    bool cancelled = false;
    // The URL cannot be read: nothing was sent.
    bool bad_url = false;
};

// What is known of the server's side of the connection once it was made (peer_owner.hpp).
struct HttpPeer {
    // The uid a server on this machine runs as, when it was looked at.
    std::optional<std::uint32_t> owner;
    // The server was found by looking and is another user's (or its owner could not be told): the request
    // was given up before anything was written.
    bool refused = false;
    // The server's address, as "127.0.0.1:11434", once a connection was made.
    std::string where;
};

struct HttpEvents {
    // A connection is there for the request (a new one made, or a kept one taken). Comes from inside the
    // library's work: it must not drop the call.
    std::function<void()> on_connected;
    // The whole request has been written. Comes before on_head unless the server answered first.
    std::function<void()> on_request_sent;
    // The answer's head. A 3xx is never followed.
    std::function<void(HttpHead)> on_head;
    // The next piece of the body, never empty. The next comes only after this returns, and not while
    // paused.
    std::function<void(std::string_view)> on_piece;
    // The body ended cleanly; its connection is back in the pool.
    std::function<void()> on_end;
    // No answer came (before on_head) or its body broke off (after).
    std::function<void(HttpFailure)> on_failed;
};

class HttpFetch {
  public:
    // One request under way. Dropping it cancels the request, and nothing more is reported; unless the body
    // was read to its end its connection is closed, so the server stops working on a question nobody waits
    // for. May be dropped from inside any of its events.
    class Call {
      public:
        virtual ~Call() = default;
        // Reading the body stops after the piece being read now (the server is held back by the
        // connection), until resume.
        virtual void pause() = 0;
        virtual void resume() = 0;
        virtual HttpPeer peer() const = 0;
    };

    virtual ~HttpFetch() = default;
    // Starts `request`; its events come from the loop. With Peer::found any Authorization header is dropped.
    virtual std::unique_ptr<Call> start(HttpRequest request, HttpEvents events) = 0;
};

}  // namespace kiru::gateway
