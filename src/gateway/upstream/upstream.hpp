#pragma once
// The model's side of the gateway: which OpenAI-compatible server and model answer (configured, or found
// on a local port), and one streamed chat completion at a time per ChatCall. Main loop only: everything
// here runs on the GLib main context the gateway was started on, and calls back there.
//
// Every request here carries the user's key, so none follows a redirect: libsoup would send the key on to
// wherever the server points, and take that place's answer for the model's. A 3xx answer is a failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <libsoup/soup.h>

#include "gateway/service/settings.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/translation/upstream_stream.hpp"
#include "gateway/upstream/peer_owner.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

// The HTTP clients all upstream requests share: connections are kept between questions (a TLS handshake to
// a hosted model costs more than the gateway's whole work), proxies and TLS come from GLib. A server on this
// machine is always reached directly, whatever the proxy settings say: a proxy would otherwise get the
// whole chat, screenshots included.
class Sessions {
  public:
    explicit Sessions(const Settings& settings);
    SoupSession* for_url(std::string_view url) const;

  private:
    glib::ObjectPtr<SoupSession> proxied_;
    glib::ObjectPtr<SoupSession> direct_;
};

// Runs `task` from the main loop, after the caller has returned: answers are never given from inside the
// call that asked for them. glib::run_soon under the gateway's name.
void later(std::function<void()> task);

// Adds the key, when there is one, as a bearer token, and keeps the message from following redirects. The
// key goes nowhere else.
void authorize(SoupMessage* message, const std::string& api_key);

// Whether a status sends the request elsewhere.
inline bool is_redirect(int status) {
    return status >= 300 && status < 400;
}

// Whose the model's server may be: without a url in the settings, one the gateway found on a local port.
inline Peer upstream_peer(const Settings& settings) {
    return settings.upstream.url.empty() ? Peer::found : Peer::named;
}

// Every key the settings hold (the upstream's and the transcription server's): what redact_secrets hides.
std::vector<std::string> configured_keys(const Settings& settings);

// The reason a request failed, for the user: GLib's description, cut to one line, without `secrets` and
// without any bearer token.
std::string describe_error(const GError* error, const std::vector<std::string>& secrets = {});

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

// A whole answer, read to its end but never past `limit` bytes.
struct Fetched {
    int status = 0;     // 0: no response came
    std::string body;   // as far as it was read
    std::string error;  // why there is no response or no whole body; empty when all went well
    bool timed_out = false;
    bool cancelled = false;  // by `cancel` (the owner has gone, or the time ran out)
    // The uid a server on this machine runs as, when the request's connection was made for it and looked at.
    std::optional<std::uint32_t> owner;
    // The server was found by looking and is another user's (or its owner could not be told): the request
    // was given up before anything was written (PeerCheck).
    bool stranger = false;
};

// Sends `message` (already authorized) and reads its answer. A redirect's body is not read. `timeout` 0 is
// none; otherwise the request is cancelled when it passes. `done` runs once, from the loop, even after a
// cancellation: it must check that its owner is still there. Cancelling closes the request's connection.
// `peer` says whose server a connection to this machine may reach (PeerCheck).
void fetch(SoupSession* session, glib::ObjectPtr<SoupMessage> message, GCancellable* cancel, Peer peer,
           std::size_t limit, std::chrono::milliseconds timeout, std::function<void(Fetched)> done);

class Resolver {
  public:
    using Done = std::function<void(std::variant<Api, Failure>)>;

    Resolver(const Settings& settings, const Sessions& sessions);
    // Cancels every query still running (closing its connection); their `done` callbacks are never called.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Which server and model answer. A configured url is used as it is (the model asked of the server when
    // none is set); without one, the local ports are tried in order and the first server that lists a
    // model, among those the user, root or a system account runs (PeerCheck), is taken, without a key, and
    // kept for the rest of the run, or until it stops answering.
    void resolve(Done done);
    // The kept local server refused a connection: look again next time.
    void forget_local();

    // For a chat with pictures, when the gateway chose `chosen` itself (no model= in the settings): the
    // first model of the same server known to take pictures, asked of the server where it is this machine's
    // (LM Studio's /api/v0/models, Ollama's /api/show) and read from the names otherwise; `chosen` when none
    // is known to. When every model is known to take none and `newest_has_picture`, model_cannot_see. What
    // was learnt is kept for the run, as the server is.
    void for_pictures(const Api& chosen, bool newest_has_picture, Done done);

  private:
    struct State;
    // A query's answer, unless the resolver has gone by then.
    using Answered = std::function<void(const std::shared_ptr<State>&, Fetched)>;
    static void query_models(const std::shared_ptr<State>& state, const Api& api, Peer peer,
                             std::chrono::milliseconds timeout, Answered done);
    static void probe_port(const std::shared_ptr<State>& state, std::size_t next, int empty_port, Done done);
    static void keep_list(State& state, const Api& api, std::string_view body);
    static void learn_sights(const std::shared_ptr<State>& state, std::size_t next,
                             std::function<void()> then);

    std::shared_ptr<State> state_;
};

// One streamed chat completion. Events and the end are reported through the callbacks, on the main loop;
// destroying the call cancels it and reports nothing more. A callback may cancel the call, destroy it or
// hand it over to drain: nothing is reported after that, and an empty callback is skipped.
class ChatCall {
  public:
    struct Events {
        // The response head came: its status. For a non-2xx status, `error_body` follows as the whole body
        // (bounded) through on_failed_status instead of events.
        std::function<void()> on_head;
        // The whole request has been written to the model's server: from here on the model is the one
        // keeping the user waiting. Called once, before on_head (also when a server answers before it has
        // read the whole request).
        std::function<void()> on_request_sent;
        // The model's server refused the question: its status and its error body (bounded, keys hidden).
        std::function<void(int status, std::string body)> on_failed_status;
        // The next events of a 2xx answer, streamed or in one JSON object (then its pieces, then `done`).
        // The texts of error events have their keys hidden; pieces are the model's words as they came.
        std::function<void(std::vector<StreamEvent>&)> on_events;
        // Any bytes came from the server (keep-alives and reasoning included).
        std::function<void()> on_activity;
        // The body ended: cleanly (`error` empty) or broken off (`error` says why).
        std::function<void(std::string error)> on_end;
        // No response came: the request failed to connect or send, or the server redirected it
        // (redirected()).
        std::function<void(Failure)> on_no_response;
    };

    ChatCall(const Sessions& sessions, const Api& api, std::string body, const Settings& settings,
             Events events);
    ~ChatCall();
    ChatCall(const ChatCall&) = delete;
    ChatCall& operator=(const ChatCall&) = delete;

    // Stops the call: no callback runs after this. Unless the answer was read to its end, the connection to
    // the model's server is closed, so that the server stops working on a question nobody waits for.
    // Destroying the call does the same.
    void cancel();
    // The answer is whole ([DONE] came): read the rest of the body without reporting anything, so the
    // connection goes back to the pool for the next question, then call `done` (once, from the loop). A
    // server that does not end the body within 10 s has its connection closed instead.
    void drain(std::function<void()> done);
    // Reading the answer stops after the bytes being read now (the server is held back by its connection),
    // until resume. A call handed over to drain reads on.
    void pause();
    void resume();

    bool connected() const { return connected_; }
    std::size_t bytes_sent() const { return bytes_sent_; }

  private:
    enum class Body { none, stream, json, error };
    // What became of the call while a callback ran.
    enum class Went { on, handed_over, gone };

    static void on_sent(GObject* source, GAsyncResult* result, gpointer self);
    static void on_read(GObject* source, GAsyncResult* result, gpointer self);
    static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self);
    static void on_wrote_headers(SoupMessage*, gpointer self);
    static void on_wrote_body(SoupMessage*, gpointer self);

    template <class Slot, class... Args>
    Went report(Slot Events::*slot, Args&&... args);
    Went report_events(std::vector<StreamEvent>& events);
    Went report_request_sent();
    void got_head(glib::ObjectPtr<GInputStream> stream, const GError* error);
    void got_bytes(GBytes* bytes, const GError* error);
    void got_end_of_body();
    void got_drained_bytes(GBytes* bytes);
    void finish_drain();
    void stop_reading();
    void read_next();
    void read_on();

    std::string host_;
    std::string config_path_;
    std::vector<std::string> secrets_;
    Events events_;
    glib::ObjectPtr<GCancellable> cancel_;
    glib::ObjectPtr<SoupMessage> message_;
    std::unique_ptr<PeerCheck> peer_;  // a server the gateway found is let have the question only if trusted
    glib::ObjectPtr<GInputStream> stream_;
    UpstreamStreamReader reader_;
    Body body_ = Body::none;
    std::string whole_;  // the body of a non-2xx answer, or of a JSON one
    int status_ = 0;
    bool connected_ = false;
    bool request_sent_ = false;
    bool eof_ = false;
    bool handed_over_ = false;  // drain() was called
    bool paused_ = false;
    bool read_held_ = false;  // paused with no read under way: resume starts the next
    std::function<void()> drained_;
    glib::Timer drain_timer_;
    std::size_t bytes_sent_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace kiru::gateway
