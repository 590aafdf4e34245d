/*
 * Finds which model server to ask and carries one chat completion to it over HTTP, all on the GLib
 * main loop. Resolver turns the settings into an Api, asking a configured server or the local
 * ports for /models where needed, and keeps what it found. ChatCall posts the question to that Api
 * and then runs a chain of asynchronous reads, on_sent to read_next to on_read and round again,
 * handing each piece to its callbacks. Callbacks may destroy the call, so each pending operation
 * carries a Token whose shared flag is read before the object is touched.
 */
#include "gateway/upstream.hpp"

#include <nlohmann/json.hpp>

namespace kiru::gateway {

namespace {

// An upper bound per read, not a fill level: a read completes with whatever has arrived, so a
// short piece of a stream is passed on at once.
constexpr gsize read_size = 64 * 1024;
// An error body is a message for a person; a whole completion in one JSON object is one answer.
constexpr std::size_t max_error_body = std::size_t{1} << 20;
constexpr std::size_t max_json_body = std::size_t{32} << 20;
// A local port that accepts but does not answer is not the server we are looking for.
constexpr guint local_probe_ms = 2000;

// The callback's way back to its object, which may have gone while GIO was busy.
struct Token {
    // A plain pointer, valid only while *alive is true; a callback must test the flag before
    // following it.
    ChatCall* self;
    // Shared with the call, so the flag can still be read after the call is destroyed.
    std::shared_ptr<bool> alive;
};

// Returns the first non-empty string among id, name and model, going entry by entry, or an empty
// string when the body is not JSON or lists nothing usable. With {"data": [{"id": ""}, {"name":
// "m"}]} the first entry yields nothing, and the second gives "m".
std::string first_model(GBytes* body) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // With exceptions off, a body that does not parse becomes a discarded value, which is not an
    // object and so ends at the next check.
    auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return {};
    auto list = value.find("data");
    if (list == value.end() || !list->is_array()) list = value.find("models");  // Ollama's own form
    if (list == value.end() || !list->is_array()) return {};
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        for (const char* name : {"id", "name", "model"}) {
            auto id = entry.find(name);
            if (id != entry.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
                return id->get<std::string>();
        }
    }
    return {};
}

// Tells a stop asked for through a GCancellable from a real failure; ChatCall reports only the
// latter.
bool is_cancelled(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

std::string join(std::string_view base, std::string_view path) {
    std::string url(base);
    while (url.ends_with('/')) url.pop_back();
    url += path;
    return url;
}

}  // namespace

Sessions::Sessions(const Settings& settings) {
    // The session's own time-outs would cut a model that thinks for minutes; the gateway keeps its own
    // clocks per request. Many questions stream at once to one host, so the per-host cap of two goes.
    int conns = std::max(16, settings.max_requests + 8);
    // With max_requests at 4 the cap is 16, at 20 it is 28. A timeout of 0 means no limit on a
    // silent socket, while a kept connection that sits unused is closed after 60 seconds.
    proxied_.reset(soup_session_new_with_options("timeout", 0u, "idle-timeout", 60u, "max-conns", conns,
                                                 "max-conns-per-host", conns, "user-agent",
                                                 "kiru-gateway/1.0", nullptr));
    // The first nullptr is the value of proxy-resolver, which turns proxies off for this session;
    // the second ends the property list.
    direct_.reset(soup_session_new_with_options("timeout", 0u, "idle-timeout", 60u, "max-conns", conns,
                                                "max-conns-per-host", conns, "user-agent", "kiru-gateway/1.0",
                                                "proxy-resolver", nullptr, nullptr));
}

SoupSession* Sessions::for_url(std::string_view url) const {
    return is_loopback_url(url) ? direct_.get() : proxied_.get();
}

// The task moves to the heap because the caller's copy is gone by the time the loop runs it. The
// callback takes it back, and G_SOURCE_REMOVE makes it run once.
void later(std::function<void()> task) {
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto f = glib::reclaim<std::function<void()>>(p);
            (*f)();
            return G_SOURCE_REMOVE;
        },
        glib::box(std::move(task)));
}

// Without a key no header is sent at all, rather than an empty bearer token. Replacing instead of
// appending keeps a single Authorization header on the message.
void authorize(SoupMessage* message, const std::string& api_key) {
    if (api_key.empty()) return;
    std::string value = "Bearer " + api_key;
    soup_message_headers_replace(soup_message_get_request_headers(message), "Authorization", value.c_str());
}

std::string describe_error(const GError* error) {
    if (!error) return "неизвестная ошибка";
    std::string text = error->message;
    // Each line break becomes one space, so "\r\n" leaves two.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// ---- Resolver ----

Resolver::Resolver(const Settings& settings, const Sessions& sessions)
    : settings_(settings), sessions_(sessions) {}

// Also drops a model learned by ask_model, since both searches keep their result in found_; the
// next resolve then asks again.
void Resolver::forget_local() {
    found_.reset();
}

// Takes the cheapest source that is enough: full settings, then the kept result, then a request.
// In the first two cases `done` runs before this returns, so the caller must be ready for its
// answer at once.
void Resolver::resolve(Done done) {
    if (!settings_.upstream.url.empty()) {
        if (!settings_.upstream.model.empty()) {
            done(settings_.upstream);
            return;
        }
        if (found_) {
            done(*found_);
            return;
        }
        ask_model(settings_.upstream, std::move(done));
        return;
    }
    if (found_) {
        done(*found_);
        return;
    }
    probe_local(std::move(done));
}

namespace {

// The state of one GET, owned by the pending send and freed when its callback returns. The timer
// holds only a plain pointer to it, so the timer must be gone before the query is.
struct ModelQuery {
    glib::ObjectPtr<SoupMessage> message;
    glib::ObjectPtr<GCancellable> cancel;
    guint timer = 0;
    std::function<void(GBytes*, int status, const GError*)> done;
};

// GET <url>/models, whole body; `timeout_ms` 0 for none.
void query_models(const Sessions& sessions, const Api& api, guint timeout_ms,
                  std::function<void(GBytes*, int, const GError*)> done) {
    auto q = std::make_unique<ModelQuery>();
    q->message.reset(soup_message_new("GET", join(api.url, "/models").c_str()));
    q->done = std::move(done);
    if (!q->message) {
        glib::ErrorPtr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "адрес не читается"));
        // This one failure is reported from inside the call; the others come from the loop.
        q->done(nullptr, 0, error.get());
        return;
    }
    authorize(q->message.get(), api.api_key);
    q->cancel.reset(g_cancellable_new());
    if (timeout_ms) {
        q->timer = g_timeout_add(
            timeout_ms,
            [](gpointer p) -> gboolean {
                auto* q = static_cast<ModelQuery*>(p);
                // Returning G_SOURCE_REMOVE ends this source, so its id is cleared to keep the
                // completion callback from removing it a second time.
                q->timer = 0;
                // Cancelling does not report anything by itself: the send then completes with a
                // cancelled error, and `done` is called there, once, with no body.
                g_cancellable_cancel(q->cancel.get());
                return G_SOURCE_REMOVE;
            },
            q.get());
    }
    // Taken out beforehand because q is moved away within the same call below, and the order in
    // which arguments are evaluated is not fixed.
    SoupMessage* message = q->message.get();
    GCancellable* cancel = q->cancel.get();
    soup_session_send_and_read_async(
        sessions.for_url(api.url), message, G_PRIORITY_DEFAULT, cancel,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto q = glib::reclaim<ModelQuery>(p);
            if (q->timer) g_source_remove(q->timer);
            GError* error = nullptr;
            GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
            glib::BytesPtr owned(body);
            glib::ErrorPtr owned_error(error);
            // Any complete reply has a body here, an HTTP error page included, so the caller has
            // to check the status too. Status 0 goes with a null body.
            q->done(body, body ? static_cast<int>(soup_message_get_status(q->message.get())) : 0, error);
        },
        glib::box(std::move(q)));
}

}  // namespace

// Tries the ports one after another: each query's callback either ends the walk or runs the step
// again. If port 8001 refuses and port 8002 answers 200 with an empty list, empty_port becomes
// 8002 and the failure names that port instead of saying that nothing is configured.
void Resolver::probe_local(Done done) {
    struct Probe {
        // Not owned, so the Resolver has to outlive the walk.
        Resolver* self;
        Done done;
        size_t next = 0;
        int empty_port = 0;  // a server that answered but lists no model
    };
    auto probe = std::make_shared<Probe>(Probe{this, std::move(done)});
    auto step = std::make_shared<std::function<void()>>();
    *step = [probe, step]() {
        const auto& ports = probe->self->settings_.local_ports;
        if (probe->next >= ports.size()) {
            // Moving the step out keeps this very closure alive until it returns, and breaks the cycle
            // through the captured step.
            auto running = std::move(*step);
            auto done = std::move(probe->done);
            if (probe->empty_port)
                done(no_local_model(probe->empty_port, probe->self->settings_.config_path));
            else
                done(not_configured(probe->self->settings_.config_path, ports));
            return;
        }
        // The index moves on before the query starts, so the step run from the callback takes the
        // following port.
        int port = ports[probe->next++];
        Api api;
        api.url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
        // A model set without a url is kept: then any 2xx answer is enough to choose the server,
        // even one that lists no model.
        api.model = probe->self->settings_.upstream.model;
        api.api_key = probe->self->settings_.upstream.api_key;
        query_models(probe->self->sessions_, api, local_probe_ms,
                     [probe, step, api, port](GBytes* body, int status, const GError*) mutable {
                         if (body && status >= 200 && status < 300) {
                             std::string model = first_model(body);
                             if (!api.model.empty() || !model.empty()) {
                                 if (api.model.empty()) api.model = model;
                                 g_printerr("kiru-gateway: using the local server %s, model %s\n",
                                            api.url.c_str(), api.model.c_str());
                                 // Stored before `done` runs, so a resolve made from inside it
                                 // already finds the server.
                                 probe->self->found_ = api;
                                 // Success ends the walk early, so the step's hold on itself has
                                 // to be broken here as well; the remaining ports are not asked.
                                 auto running = std::move(*step);
                                 auto done = std::move(probe->done);
                                 done(api);
                                 return;
                             }
                             // Only the first such port is remembered.
                             if (!probe->empty_port) probe->empty_port = port;
                         }
                         (*step)();
                     });
    };
    (*step)();
}

// Used when the url is configured but the model is not. The result is kept in found_ only on
// success, so after a failure the next resolve asks again.
void Resolver::ask_model(Api api, Done done) {
    query_models(
        sessions_, api, static_cast<guint>(settings_.connect.count()),
        [this, api, done = std::move(done)](GBytes* body, int status, const GError* error) mutable {
            std::string host = url_host(api.url);
            // No body means no complete reply came, whether the connection failed or the time ran
            // out.
            if (!body) {
                done(unreachable(host, describe_error(error), settings_.config_path));
                return;
            }
            if (status < 200 || status >= 300) {
                gsize size = 0;
                const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
                done(from_upstream_status(status, std::string_view(data, size), host, settings_.config_path));
                return;
            }
            api.model = first_model(body);
            if (api.model.empty()) {
                done(Failure{503, "Сервер модели " + host +
                                      " не назвал ни одной модели. Укажите model в "
                                      "разделе [upstream] файла " +
                                      settings_.config_path + "."});
                return;
            }
            g_printerr("kiru-gateway: no model set; using %s, the first %s offers\n", api.model.c_str(),
                       host.c_str());
            found_ = api;
            done(api);
        });
}

// ---- ChatCall ----

ChatCall::ChatCall(const Sessions& sessions, const Api& api, std::string body, const Settings& settings,
                   Events events)
    : host_(url_host(api.url)),
      config_path_(settings.config_path),
      events_(std::move(events)),
      cancel_(g_cancellable_new()),
      alive_(std::make_shared<bool>(true)) {
    message_.reset(soup_message_new("POST", join(api.url, "/chat/completions").c_str()));
    if (!message_) {
        // Reported from the loop, never from inside the constructor.
        later([this, alive = alive_] {
            if (*alive)
                events_.on_no_response(
                    Failure{502, "Адрес модели не читается: проверьте url в " + config_path_ + "."});
        });
        return;
    }
    authorize(message_.get(), api.api_key);
    // libsoup opens a new connection for every POST unless told it may take a kept one; a question is safe
    // to send on a kept connection (one the server closed meanwhile is retried on a new one before any
    // answer came), and a TLS handshake per question costs hosted models hundreds of milliseconds.
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_IDEMPOTENT);
    soup_message_headers_replace(soup_message_get_request_headers(message_.get()), "Accept",
                                 "text/event-stream, application/json");
    // Counted before the body is moved into the message on the next line.
    bytes_sent_ = body.size();
    glib::BytesPtr bytes = glib::bytes_holding(std::move(body));
    soup_message_set_request_body_from_bytes(message_.get(), "application/json", bytes.get());
    // Both handlers get a bare `this`, which is why cancel disconnects them before the object can
    // go.
    g_signal_connect(message_.get(), "network-event", G_CALLBACK(on_network_event), this);
    g_signal_connect(message_.get(), "wrote-headers", G_CALLBACK(on_wrote_headers), this);
    soup_session_send_async(sessions.for_url(api.url), message_.get(), G_PRIORITY_DEFAULT, cancel_.get(),
                            on_sent, glib::box(Token{this, alive_}));
}

ChatCall::~ChatCall() {
    // Clears the flag first, so operations still pending find it false and leave the freed object
    // alone.
    cancel();
    if (drain_timer_) g_source_remove(drain_timer_);
}

void ChatCall::cancel() {
    *alive_ = false;
    // The message may live on in the session while the cancelled request winds down, and must not
    // signal a call that is gone.
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
    // A body read to its end has let its connection go back to the pool; cancelling now would spoil it.
    if (!eof_) g_cancellable_cancel(cancel_.get());
}

void ChatCall::drain(std::function<void()> done) {
    events_ = {};
    // Doubles as the mode switch: while it is set, on_read throws data away and looks only for the
    // end.
    drained_ = std::move(done);
    // Nothing is left to read, or no response has come to read from; `done` still comes from the
    // loop, not from inside drain.
    if (eof_ || !stream_) {
        later(std::move(drained_));
        return;
    }
    // A server that keeps its connection open after [DONE] without ending the body is not waited for.
    drain_timer_ = g_timeout_add(
        10'000,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<ChatCall*>(p);
            self->drain_timer_ = 0;
            // Makes the pending read return early on its flag, so it cannot run `done` as well.
            self->cancel();
            // Moved to a local first, because `done` may destroy the call and the member with it.
            auto done = std::move(self->drained_);
            if (done) done();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ChatCall::on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self) {
    // Earlier events, such as resolving or connecting, do not count; this one comes when the
    // connection is ready for use.
    if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<ChatCall*>(self)->connected_ = true;
}

void ChatCall::on_wrote_headers(SoupMessage*, gpointer self) {
    // A kept connection gives no network event; the request going out shows it is connected.
    static_cast<ChatCall*>(self)->connected_ = true;
}

void ChatCall::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto token = glib::reclaim<Token>(data);
    GError* raw = nullptr;
    // The finish call and the owners below come before the flag check, so the stream or error is
    // released even when the call is gone.
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &raw);
    glib::ErrorPtr error(raw);
    glib::ObjectPtr<GInputStream> owned(stream);
    if (!*token->alive) return;
    ChatCall* self = token->self;
    if (!stream) {
        if (is_cancelled(error.get())) return;
        self->events_.on_no_response(
            unreachable(self->host_, describe_error(error.get()), self->config_path_));
        return;
    }
    self->stream_ = std::move(owned);
    self->status_ = static_cast<int>(soup_message_get_status(self->message_.get()));
    // Chooses how on_read treats the body. A 200 with "application/json; charset=utf-8" is
    // collected as JSON, since the parameters are split off; a 200 of another type, or with none,
    // is read as a stream; a 429 sets neither flag and is collected as an error text.
    if (self->status_ >= 200 && self->status_ < 300) {
        const char* type = soup_message_headers_get_content_type(
            soup_message_get_response_headers(self->message_.get()), nullptr);
        self->json_body_ = type && std::string_view(type) == "application/json";
        self->streaming_ = !self->json_body_;
    }
    self->events_.on_activity();
    self->events_.on_head();
    if (!*token->alive) return;
    self->read_next();
}

// One read is pending at a time and on_read starts the next, which keeps the pieces in order. Each
// read gets a Token of its own.
void ChatCall::read_next() {
    g_input_stream_read_bytes_async(stream_.get(), read_size, G_PRIORITY_DEFAULT, cancel_.get(), on_read,
                                    glib::box(Token{this, alive_}));
}

// Three results are told apart: null bytes are an error, zero bytes the end of the body, anything
// else a piece of it.
void ChatCall::on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto token = glib::reclaim<Token>(data);
    GError* raw = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw);
    glib::ErrorPtr error(raw);
    glib::BytesPtr owned(bytes);
    if (!*token->alive) return;
    ChatCall* self = token->self;
    if (self->drained_) {
        // Draining: only the end matters, however it comes.
        if (bytes && g_bytes_get_size(bytes) > 0) {
            self->read_next();
            return;
        }
        // Set only for a clean end; after an error it stays false, so cancel still cancels and the
        // broken connection is not kept.
        self->eof_ = bytes != nullptr;
        if (self->eof_) g_input_stream_close(self->stream_.get(), nullptr, nullptr);
        if (self->drain_timer_) g_source_remove(self->drain_timer_);
        self->drain_timer_ = 0;
        // Nothing of the call is touched after `done`, which may destroy it.
        auto done = std::move(self->drained_);
        done();
        return;
    }
    if (!bytes) {
        if (is_cancelled(error.get())) return;
        if (self->streaming_ || self->json_body_) {
            // A non-empty text marks the answer as broken off; a clean end passes an empty one.
            self->events_.on_end(describe_error(error.get()));
        } else {
            // The error body broke off: what came is all the user gets.
            self->events_.on_failed_status(self->status_, std::move(self->whole_));
        }
        return;
    }
    gsize size = 0;
    const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string_view text(chunk, size);
    if (size == 0) {
        // Set before any callback: if one destroys the call, cancel sees the end was reached and
        // leaves the connection for reuse.
        self->eof_ = true;
        g_input_stream_close(self->stream_.get(), nullptr, nullptr);
        if (self->streaming_) {
            std::vector<StreamEvent> events;
            // The reader may still hold events at the end of the body, so they go out before
            // on_end.
            self->reader_.finish(events);
            if (!events.empty()) self->events_.on_events(events);
            if (!*token->alive) return;
            self->events_.on_end({});
        } else if (self->json_body_) {
            // Turned into the same events as a stream, so the receiver handles both kinds of
            // answer in one way.
            auto events = read_completion_body(self->whole_);
            self->whole_.clear();
            // One JSON object that parsed is a whole answer.
            events.push_back({StreamEvent::Kind::done, {}, {}});
            if (!events.empty()) self->events_.on_events(events);
            if (!*token->alive) return;
            self->events_.on_end({});
        } else {
            self->events_.on_failed_status(self->status_, std::move(self->whole_));
        }
        return;
    }
    self->events_.on_activity();
    if (!*token->alive) return;
    if (self->streaming_) {
        std::vector<StreamEvent> events;
        self->reader_.feed(text, events);
        if (!events.empty()) self->events_.on_events(events);
        if (!*token->alive) return;
    } else {
        std::size_t cap = self->json_body_ ? max_json_body : max_error_body;
        // Takes only what still fits: with a cap of 1048576 and 1000000 bytes held, a piece of
        // 65536 adds 48576. Later pieces are read but not kept, so an error body still reaches its
        // end and is reported.
        if (self->whole_.size() < cap) self->whole_.append(text.substr(0, cap - self->whole_.size()));
    }
    // Also goes on when on_events has just called drain; this read is then the first of the
    // draining ones.
    self->read_next();
}

}  // namespace kiru::gateway
