#pragma once
// HttpFetch over libsoup: the HTTP clients all upstream requests share. Connections are kept between
// questions (a TLS handshake to a hosted model costs more than the gateway's whole work), proxies and TLS
// come from GLib. A server on this machine is always reached directly, whatever the proxy settings say: a
// proxy would otherwise get the whole chat, screenshots included. Main loop only.
//
// No request follows a redirect: libsoup would send the key on to wherever the server points, and take that
// place's answer for the model's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <libsoup/soup.h>

#include "gateway/core/http_fetch.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/upstream/fetch.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

class Sessions final : public HttpFetch {
  public:
    explicit Sessions(const Settings& settings);
    SoupSession* for_url(std::string_view url) const;

    std::unique_ptr<Call> start(HttpRequest request, HttpEvents events) override;

  private:
    glib::ObjectPtr<SoupSession> proxied_;
    glib::ObjectPtr<SoupSession> direct_;
};

// The request libsoup's own `message` makes (a multipart form, say), on `session`, under `cancel` when
// given (then cancelling it ends the call as a failure, cancelled).
std::unique_ptr<HttpFetch::Call> start_message(SoupSession* session, glib::ObjectPtr<SoupMessage> message,
                                               GCancellable* cancel, Peer peer, HttpEvents events);

// ---- for requests made as libsoup messages ----

// Adds the key, when there is one, as a bearer token, and keeps the message from following redirects.
void authorize(SoupMessage* message, const std::string& api_key);

// Requests that go with their owner: each has a cancellable of its own (so that one may time out alone), and
// the set cancels every one still running when it goes. Main loop only.
class InFlight {
  public:
    InFlight() = default;
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    struct Ticket {
        std::uint64_t id;
        GCancellable* cancel;  // the set's own reference, valid until finished(id)
    };
    Ticket add();
    void finished(std::uint64_t id);

  private:
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, glib::ObjectPtr<GCancellable>> running_;
};

// Sends `message` (already authorized) and reads its answer (fetch over HttpFetch says how). `done` runs
// once, from the loop, even after a cancellation: it must check that its owner is still there.
void fetch(SoupSession* session, glib::ObjectPtr<SoupMessage> message, GCancellable* cancel, Peer peer,
           std::size_t limit, std::chrono::milliseconds timeout, std::function<void(Fetched)> done);

}  // namespace kiru::gateway
