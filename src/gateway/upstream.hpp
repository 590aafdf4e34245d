#pragma once
// The model's side of the gateway: which OpenAI-compatible server and model answer (configured, or found
// on a local port), and one streamed chat completion at a time per ChatCall. Main loop only: everything
// here runs on the GLib main context the gateway was started on, and calls back there.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <libsoup/soup.h>

#include "gateway/settings.hpp"
#include "gateway/upstream_errors.hpp"
#include "gateway/upstream_stream.hpp"
#include "platform/glib/owned.hpp"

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
// call that asked for them.
void later(std::function<void()> task);

// Adds the key, when there is one, as a bearer token. The key goes nowhere else.
void authorize(SoupMessage* message, const std::string& api_key);

// The reason a request failed, for the user: GLib's description, without the key (never in it) and cut to
// one line.
std::string describe_error(const GError* error);

class Resolver {
  public:
    using Done = std::function<void(std::variant<Api, Failure>)>;

    Resolver(const Settings& settings, const Sessions& sessions);

    // Which server and model answer. A configured url is used as it is (the model asked of the server when
    // none is set); without one, the local ports are tried in order and the first server that lists a
    // model is taken and kept for the rest of the run, or until it stops answering.
    void resolve(Done done);
    // The kept local server refused a connection: look again next time.
    void forget_local();

  private:
    void probe_local(Done done);
    void ask_model(Api api, Done done);

    const Settings& settings_;
    const Sessions& sessions_;
    std::optional<Api> found_;
};

// One streamed chat completion. Events and the end are reported through the callbacks, on the main loop;
// destroying the call cancels it and reports nothing more.
class ChatCall {
  public:
    struct Events {
        // The response head came: its status. For a non-2xx status, `error_body` follows as the whole body
        // (bounded) through on_failed_status instead of events.
        std::function<void()> on_head;
        std::function<void(int status, std::string body)> on_failed_status;
        std::function<void(std::vector<StreamEvent>&)> on_events;
        // Any bytes came from the server (keep-alives and reasoning included).
        std::function<void()> on_activity;
        // The body ended: cleanly (`error` empty) or broken off (`error` says why).
        std::function<void(std::string error)> on_end;
        // No response came: the request failed to connect or send.
        std::function<void(Failure)> on_no_response;
    };

    ChatCall(const Sessions& sessions, const Api& api, std::string body, const Settings& settings,
             Events events);
    ~ChatCall();
    ChatCall(const ChatCall&) = delete;
    ChatCall& operator=(const ChatCall&) = delete;

    // Stops the call: no callback runs after this. Destroying it does the same.
    void cancel();
    // The answer is whole ([DONE] came): read the rest of the body without reporting anything, so the
    // connection goes back to the pool for the next question, then call `done` (once, from the loop).
    void drain(std::function<void()> done);

    bool connected() const { return connected_; }
    std::size_t bytes_sent() const { return bytes_sent_; }

  private:
    static void on_sent(GObject* source, GAsyncResult* result, gpointer self);
    static void on_read(GObject* source, GAsyncResult* result, gpointer self);
    static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self);
    static void on_wrote_headers(SoupMessage*, gpointer self);
    void read_next();

    std::string host_;
    std::string config_path_;
    Events events_;
    glib::ObjectPtr<GCancellable> cancel_;
    glib::ObjectPtr<SoupMessage> message_;
    glib::ObjectPtr<GInputStream> stream_;
    UpstreamStreamReader reader_;
    bool streaming_ = false;  // a 2xx head came and the body is being read as a stream
    bool json_body_ = false;  // a 2xx answer in one JSON object rather than a stream
    std::string whole_;       // the body of a non-2xx answer, or of a JSON one
    int status_ = 0;
    bool connected_ = false;
    bool eof_ = false;
    std::function<void()> drained_;
    guint drain_timer_ = 0;
    std::size_t bytes_sent_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace kiru::gateway
