#include "gateway/upstream/soup_fetch.hpp"

#include <algorithm>

#include "gateway/service/glib_loop.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/upstream/peer_owner.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gateway {

namespace {

constexpr gsize read_size = 64 * 1024;

bool is_cancelled(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

HttpFailure failure_of(const GError* error) {
    HttpFailure failure;
    if (error) failure.message = error->message;
    failure.cancelled = is_cancelled(error);
    return failure;
}

// Watches the connections `message` makes (a kept connection was looked at when it was made). With
// Peer::found, the message loses any Authorization header, and an untrusted server's connection is shut and
// `cancel` cancelled. Holds both; disconnects when it goes.
class PeerCheck {
  public:
    PeerCheck(SoupMessage* message, GCancellable* cancel, Peer peer)
        : message_(glib::retain(message)), cancel_(glib::retain(cancel)), peer_(peer) {
        // Whoever answers on a port merely tried gets no key, whatever the caller put on the request.
        if (peer_ == Peer::found)
            soup_message_headers_remove(soup_message_get_request_headers(message_.get()), "Authorization");
        g_signal_connect(message_.get(), "network-event", G_CALLBACK(on_event), this);
    }
    ~PeerCheck() { g_signal_handlers_disconnect_by_data(message_.get(), this); }
    PeerCheck(const PeerCheck&) = delete;
    PeerCheck& operator=(const PeerCheck&) = delete;

    const HttpPeer& seen() const { return seen_; }

  private:
    static void on_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer self) {
        // Connected, and nothing written yet: neither a proxy's nor a TLS handshake nor the request.
        if (event != G_SOCKET_CLIENT_CONNECTED) return;
        auto* check = static_cast<PeerCheck*>(self);
        glib::guarded("the owner of a local server", [&] { check->look_at(stream); });
        HttpPeer& seen = check->seen_;
        if (check->peer_ == Peer::found && !seen.refused && !seen.owner) {
            // Whatever kept the owner from being told (an exception included), the server is not let have it.
            seen.refused = true;
        }
        if (!seen.refused) return;
        if (G_IS_SOCKET_CONNECTION(stream)) {
            // Shut first: whatever libsoup does next, nothing goes out on this connection.
            g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)), TRUE, TRUE,
                              nullptr);
        }
        g_printerr("%s\n", refusal_text(seen).c_str());
        if (check->cancel_) g_cancellable_cancel(check->cancel_.get());
    }

    void look_at(GIOStream* stream) {
        seen_.owner.reset();
        seen_.where.clear();
        if (!G_IS_SOCKET_CONNECTION(stream)) return;
        const int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
        HttpPeer now = look_at_connection(fd, peer_);
        seen_.owner = now.owner;
        seen_.where = std::move(now.where);
        seen_.refused = seen_.refused || now.refused;
    }

    glib::ObjectPtr<SoupMessage> message_;
    glib::ObjectPtr<GCancellable> cancel_;
    Peer peer_;
    HttpPeer seen_;
};

class SoupCall;

// The callback's way back to its call, which may have gone while GIO was busy.
struct Token {
    SoupCall* self;
    std::shared_ptr<bool> alive;
};

class SoupCall final : public HttpFetch::Call {
  public:
    SoupCall(glib::ObjectPtr<SoupMessage> message, GCancellable* cancel, Peer peer, HttpEvents events)
        : message_(std::move(message)),
          cancel_(cancel ? glib::retain(cancel) : glib::ObjectPtr<GCancellable>(g_cancellable_new())),
          events_(std::move(events)),
          alive_(std::make_shared<bool>(true)) {
        peer_ = std::make_unique<PeerCheck>(message_.get(), cancel_.get(), peer);
        g_signal_connect(message_.get(), "network-event", G_CALLBACK(on_network_event), this);
        g_signal_connect(message_.get(), "wrote-headers", G_CALLBACK(on_wrote_headers), this);
        g_signal_connect(message_.get(), "wrote-body", G_CALLBACK(on_wrote_body), this);
    }

    // A message that could not be made: its failure comes from the loop, never from inside start().
    explicit SoupCall(HttpEvents events) : events_(std::move(events)), alive_(std::make_shared<bool>(true)) {
        glib::run_soon("a request to an unreadable url", [this, alive = alive_] {
            if (!*alive) return;
            HttpFailure failure;
            failure.bad_url = true;
            emit(&HttpEvents::on_failed, std::move(failure));
        });
    }

    ~SoupCall() override {
        *alive_ = false;
        if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
        // A body read to its end has let its connection go back to the pool; cancelling now would spoil it.
        if (eof_) return;
        if (cancel_) g_cancellable_cancel(cancel_.get());
        // A stream let go before its end closes its connection (once a read in progress has returned): the
        // server sees the request withdrawn instead of writing the whole answer for nobody.
        stream_.reset();
    }

    void send(SoupSession* session) {
        soup_session_send_async(session, message_.get(), G_PRIORITY_DEFAULT, cancel_.get(), on_sent,
                                glib::box(Token{this, alive_}));
    }

    void pause() override { paused_ = true; }
    void resume() override {
        paused_ = false;
        if (!held_) return;
        held_ = false;
        if (stream_) read_next();
    }
    HttpPeer peer() const override {
        if (!peer_) return {};
        return peer_->seen();
    }

  private:
    static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self) {
        glib::guarded("a request's connection", [&] {
            if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<SoupCall*>(self)->connected();
        });
    }
    static void on_wrote_headers(SoupMessage*, gpointer self) {
        // A kept connection gives no network event; the request going out shows it is connected.
        glib::guarded("a request's head", [&] { static_cast<SoupCall*>(self)->connected(); });
    }
    static void on_wrote_body(SoupMessage*, gpointer data) {
        glib::guarded("a request's body", [&] {
            // Reported from the loop, not from inside libsoup's writing, which the event might cancel.
            auto* self = static_cast<SoupCall*>(data);
            glib::run_soon("a request sent", [self, alive = self->alive_] {
                if (*alive) self->emit(&HttpEvents::on_request_sent);
            });
        });
    }
    static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
        auto token = glib::reclaim<Token>(data);
        glib::guarded("an answer's head", [&] {
            GError* raw = nullptr;
            glib::ObjectPtr<GInputStream> stream(
                soup_session_send_finish(SOUP_SESSION(source), result, &raw));
            glib::ErrorPtr error(raw);
            // A stream nobody takes closes its connection as it goes.
            if (*token->alive) token->self->got_head(std::move(stream), error.get());
        });
    }
    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto token = glib::reclaim<Token>(data);
        glib::guarded("reading an answer", [&] {
            GError* raw = nullptr;
            glib::BytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw));
            glib::ErrorPtr error(raw);
            if (*token->alive) token->self->got_bytes(bytes.get(), error.get());
        });
    }

    // From a copy: the event may drop the call, and its events with it, while it runs.
    template <class Slot, class... Args>
    void emit(Slot HttpEvents::*slot, Args&&... args) {
        auto event = events_.*slot;
        if (event) event(std::forward<Args>(args)...);
    }

    void connected() { emit(&HttpEvents::on_connected); }

    void got_head(glib::ObjectPtr<GInputStream> stream, const GError* error) {
        if (!stream) {
            emit(&HttpEvents::on_failed, failure_of(error));
            return;
        }
        stream_ = std::move(stream);
        HttpHead head;
        head.status = static_cast<int>(soup_message_get_status(message_.get()));
        soup_message_headers_foreach(
            soup_message_get_response_headers(message_.get()),
            [](const char* name, const char* value, gpointer out) {
                static_cast<HttpHeaders*>(out)->emplace_back(name, value);
            },
            &head.headers);
        std::shared_ptr<bool> alive = alive_;
        emit(&HttpEvents::on_head, std::move(head));
        if (*alive) read_on();
    }

    void read_on() {
        if (paused_) {
            held_ = true;
            return;
        }
        read_next();
    }

    void read_next() {
        g_input_stream_read_bytes_async(stream_.get(), read_size, G_PRIORITY_DEFAULT, cancel_.get(), on_read,
                                        glib::box(Token{this, alive_}));
    }

    void got_bytes(GBytes* bytes, const GError* error) {
        if (!bytes) {
            emit(&HttpEvents::on_failed, failure_of(error));
            return;
        }
        gsize size = 0;
        const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
            eof_ = true;
            g_input_stream_close(stream_.get(), nullptr, nullptr);
            emit(&HttpEvents::on_end);
            return;
        }
        std::shared_ptr<bool> alive = alive_;
        emit(&HttpEvents::on_piece, std::string_view(chunk, size));
        if (*alive) read_on();
    }

    glib::ObjectPtr<SoupMessage> message_;
    glib::ObjectPtr<GCancellable> cancel_;
    HttpEvents events_;
    // A server the gateway found is let have the request only if trusted.
    std::unique_ptr<PeerCheck> peer_;
    glib::ObjectPtr<GInputStream> stream_;
    bool paused_ = false;
    bool held_ = false;  // paused with no read under way: resume starts the next
    bool eof_ = false;
    std::shared_ptr<bool> alive_;
};

// Where the timers of requests made as libsoup messages run: the thread-default context of the first.
Loop& message_loop() {
    static GlibLoop loop;
    return loop;
}

}  // namespace

Sessions::Sessions(const Settings& settings) {
    // The session's own time-outs would cut a model that thinks for minutes; the gateway keeps its own
    // clocks per request. Many questions stream at once to one host, so the per-host cap of two goes.
    int conns = std::max(16, settings.max_requests + 8);
    proxied_.reset(soup_session_new_with_options("timeout", 0u, "idle-timeout", 60u, "max-conns", conns,
                                                 "max-conns-per-host", conns, "user-agent",
                                                 "kiru-gateway/1.0", nullptr));
    direct_.reset(soup_session_new_with_options("timeout", 0u, "idle-timeout", 60u, "max-conns", conns,
                                                "max-conns-per-host", conns, "user-agent", "kiru-gateway/1.0",
                                                "proxy-resolver", nullptr, nullptr));
}

SoupSession* Sessions::for_url(std::string_view url) const {
    return is_loopback_url(url) ? direct_.get() : proxied_.get();
}

std::unique_ptr<HttpFetch::Call> Sessions::start(HttpRequest request, HttpEvents events) {
    glib::ObjectPtr<SoupMessage> message(soup_message_new(request.method.c_str(), request.url.c_str()));
    if (!message) return std::make_unique<SoupCall>(std::move(events));
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    // libsoup opens a new connection for every POST unless told it may take a kept one.
    if (request.reuse_connection) soup_message_add_flags(message.get(), SOUP_MESSAGE_IDEMPOTENT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : request.headers)
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    if (!request.content_type.empty() || !request.body.empty()) {
        glib::BytesPtr bytes = glib::bytes_holding(std::move(request.body));
        soup_message_set_request_body_from_bytes(
            message.get(), request.content_type.empty() ? nullptr : request.content_type.c_str(),
            bytes.get());
    }
    return start_message(for_url(request.url), std::move(message), nullptr, request.peer, std::move(events));
}

std::unique_ptr<HttpFetch::Call> start_message(SoupSession* session, glib::ObjectPtr<SoupMessage> message,
                                               GCancellable* cancel, Peer peer, HttpEvents events) {
    auto call = std::make_unique<SoupCall>(std::move(message), cancel, peer, std::move(events));
    call->send(session);
    return call;
}

void authorize(SoupMessage* message, const std::string& api_key) {
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    if (api_key.empty()) return;
    std::string value = "Bearer " + api_key;
    soup_message_headers_replace(soup_message_get_request_headers(message), "Authorization", value.c_str());
}

InFlight::~InFlight() {
    for (auto& [id, cancel] : running_) g_cancellable_cancel(cancel.get());
}

InFlight::Ticket InFlight::add() {
    auto id = next_++;
    auto& cancel = running_[id];
    cancel.reset(g_cancellable_new());
    return {id, cancel.get()};
}

void InFlight::finished(std::uint64_t id) {
    running_.erase(id);
}

void fetch(SoupSession* session, glib::ObjectPtr<SoupMessage> message, GCancellable* cancel, Peer peer,
           std::size_t limit, std::chrono::milliseconds timeout, std::function<void(Fetched)> done) {
    // The request holds itself until its answer: cancelled from outside, it still ends through `done`.
    auto self = std::make_shared<std::unique_ptr<Loop::Pending>>();
    *self = fetch(
        [&](HttpEvents events) {
            return start_message(session, std::move(message), cancel, peer, std::move(events));
        },
        message_loop(), limit, timeout,
        [self, done = std::move(done)](Fetched result) {
            auto keep = std::move(*self);
            done(std::move(result));
        });
}

}  // namespace kiru::gateway
