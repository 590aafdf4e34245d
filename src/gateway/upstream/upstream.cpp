#include "gateway/upstream/upstream.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/utf8.hpp"
#include "gateway/translation/model_list.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gateway {

namespace {

constexpr gsize read_size = 64 * 1024;
// An error body is a message for a person; a whole completion in one JSON object is one answer.
constexpr std::size_t max_error_body = std::size_t{1} << 20;
constexpr std::size_t max_json_body = std::size_t{32} << 20;
// A list of models with their descriptions, as hosted services give it, is a few hundred kilobytes.
constexpr std::size_t max_models_body = std::size_t{16} << 20;
// A local port that accepts but does not answer is not the server we are looking for.
constexpr std::chrono::milliseconds local_probe{2000};
// After [DONE], the rest of a body is read out so the connection can serve the next question; a server
// that never ends it is not waited for.
constexpr std::chrono::milliseconds drain_limit{10'000};

// The callback's way back to its object, which may have gone while GIO was busy.
struct Token {
    ChatCall* self;
    std::shared_ptr<bool> alive;
};

// The model a list names first that can chat (an embedding model listed first answers no question); the
// first of all when none is known to.
std::string first_model(const std::vector<ListedModel>& models) {
    for (const auto& m : models) {
        if (m.chat && !cannot_chat_by_name(m.id)) return m.id;
    }
    return models.empty() ? std::string() : models.front().id;
}

// The server's root, where LM Studio and Ollama answer their own requests: the url without its /v1.
std::string server_root(std::string_view url) {
    std::string root(url);
    while (root.ends_with('/')) root.pop_back();
    if (root.ends_with("/v1")) root.resize(root.size() - 3);
    return root;
}

// Their answers about models are small; a server that sends more is not one of them.
constexpr std::size_t max_model_facts = std::size_t{4} << 20;
// Each model whose sight is asked of the server in turn, at most this many.
constexpr std::size_t max_models_asked = 32;

bool is_cancelled(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

bool is_success(int status) {
    return status >= 200 && status < 300;
}

std::string join(std::string_view base, std::string_view path) {
    std::string url(base);
    while (url.ends_with('/')) url.pop_back();
    url += path;
    return url;
}

// application/json, with or without parameters, in any case; or a JSON-based type (…+json).
bool is_json_type(const char* header) {
    if (!header) return false;
    std::string_view type(header);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
    while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
    std::string lower(type);
    for (char& c : lower) c = g_ascii_tolower(c);
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

bool looks_like_stream(std::string_view body) {
    auto start = body.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && body.substr(start).starts_with("data:");
}

std::string megabytes(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " МБ";
}

// ---- one whole answer ----

struct Fetch {
    glib::ObjectPtr<SoupMessage> message;
    glib::ObjectPtr<GCancellable> cancel;
    std::unique_ptr<PeerCheck> peer;
    glib::ObjectPtr<GInputStream> stream;
    std::size_t limit = 0;
    glib::Timer timer;
    Fetched result;
    std::function<void(Fetched)> done;
};

void finish_fetch(std::unique_ptr<Fetch> f) {
    f->timer.cancel();
    f->result.owner = f->peer->owner();
    // A stream let go before its end closes its connection: nothing half-read goes back to the pool.
    f->stream.reset();
    auto done = std::move(f->done);
    Fetched result = std::move(f->result);
    f.reset();
    done(std::move(result));
}

void fetch_failed(std::unique_ptr<Fetch> f, const GError* error) {
    f->result.cancelled = is_cancelled(error);
    f->result.stranger = f->peer->refused();
    if (f->result.stranger)
        f->result.error = refusal_text(*f->peer);
    else if (f->result.timed_out)
        f->result.error = "нет ответа вовремя";
    else
        f->result.error = describe_error(error);
    finish_fetch(std::move(f));
}

void fetch_read_next(std::unique_ptr<Fetch> f);

void fetch_on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto f = glib::reclaim<Fetch>(data);
    glib::guarded("reading an answer", [&] {
        GError* raw = nullptr;
        glib::BytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw));
        glib::ErrorPtr error(raw);
        if (!bytes) {
            fetch_failed(std::move(f), error.get());
            return;
        }
        gsize size = 0;
        const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        if (size == 0) {
            g_input_stream_close(f->stream.get(), nullptr, nullptr);
            finish_fetch(std::move(f));
            return;
        }
        if (f->result.body.size() + size > f->limit) {
            f->result.error = "ответ больше " + megabytes(f->limit);
            finish_fetch(std::move(f));
            return;
        }
        f->result.body.append(chunk, size);
        fetch_read_next(std::move(f));
    });
}

void fetch_read_next(std::unique_ptr<Fetch> f) {
    GInputStream* stream = f->stream.get();
    GCancellable* cancel = f->cancel.get();
    g_input_stream_read_bytes_async(stream, read_size, G_PRIORITY_DEFAULT, cancel, fetch_on_read,
                                    glib::box(std::move(f)));
}

void fetch_on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto f = glib::reclaim<Fetch>(data);
    glib::guarded("an answer's head", [&] {
        GError* raw = nullptr;
        glib::ObjectPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, &raw));
        glib::ErrorPtr error(raw);
        if (!stream) {
            fetch_failed(std::move(f), error.get());
            return;
        }
        f->stream = std::move(stream);
        f->result.status = static_cast<int>(soup_message_get_status(f->message.get()));
        if (is_redirect(f->result.status)) {
            finish_fetch(std::move(f));
            return;
        }
        fetch_read_next(std::move(f));
    });
}

}  // namespace

// ---- shared pieces ----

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

void later(std::function<void()> task) {
    glib::run_soon("a deferred task", std::move(task));
}

void authorize(SoupMessage* message, const std::string& api_key) {
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    if (api_key.empty()) return;
    std::string value = "Bearer " + api_key;
    soup_message_headers_replace(soup_message_get_request_headers(message), "Authorization", value.c_str());
}

std::vector<std::string> configured_keys(const Settings& settings) {
    std::vector<std::string> keys;
    for (const std::string* key : {&settings.upstream.api_key, &settings.transcription.api_key}) {
        if (!key->empty()) keys.push_back(*key);
    }
    return keys;
}

std::string describe_error(const GError* error, const std::vector<std::string>& secrets) {
    if (!error) return "неизвестная ошибка";
    std::string text = redact_secrets(error->message, secrets);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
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
    auto f = std::make_unique<Fetch>();
    f->message = std::move(message);
    f->cancel = glib::retain(cancel);
    f->peer = std::make_unique<PeerCheck>(f->message.get(), cancel, peer);
    f->limit = limit;
    f->done = std::move(done);
    SoupMessage* m = f->message.get();
    if (timeout.count() > 0) {
        // The timer belongs to the request's box: it goes when the request ends, however it ends.
        Fetch* self = f.get();
        f->timer.start(timeout, "a request's time-out", [self] {
            self->result.timed_out = true;
            g_cancellable_cancel(self->cancel.get());
        });
    }
    soup_session_send_async(session, m, G_PRIORITY_DEFAULT, cancel, fetch_on_sent, glib::box(std::move(f)));
}

// ---- Resolver ----

struct Resolver::State {
    const Settings& settings;
    const Sessions& sessions;
    std::optional<Api> found;
    InFlight queries;

    // The server whose model the gateway chose, its list, and what is known of each model's sight.
    std::string listed_url;
    std::vector<ListedModel> listed;
    bool sights_learnt = false;  // the server's own word was asked for, once
    bool show_answers = true;    // Ollama's /api/show: false once it answered anything but a 200
    std::vector<std::function<void()>> learning;  // callers waiting while the sights are asked

    // The server whose list is kept was found on a local port when the settings name none: it gets no key,
    // and only a trusted owner's connection.
    Peer listed_peer() const { return upstream_peer(settings); }
    std::string listed_key() const {
        return listed_peer() == Peer::found ? std::string() : settings.upstream.api_key;
    }
};

Resolver::Resolver(const Settings& settings, const Sessions& sessions)
    : state_(std::make_shared<State>(settings, sessions)) {}

Resolver::~Resolver() = default;

void Resolver::forget_local() {
    state_->found.reset();
    state_->listed_url.clear();
    state_->listed.clear();
    state_->sights_learnt = false;
    state_->show_answers = true;
}

void Resolver::keep_list(State& state, const Api& api, std::string_view body) {
    state.listed_url = api.url;
    state.listed = parse_model_list(body);
    state.sights_learnt = false;
    state.show_answers = true;
}

void Resolver::query_models(const std::shared_ptr<State>& state, const Api& api, Peer peer,
                            std::chrono::milliseconds timeout, Answered done) {
    glib::ObjectPtr<SoupMessage> message(soup_message_new("GET", join(api.url, "/models").c_str()));
    std::weak_ptr<State> weak = state;
    if (!message) {
        later([weak, done = std::move(done)] {
            Fetched unreadable;
            unreadable.error = "адрес не читается";
            if (auto s = weak.lock()) done(s, std::move(unreadable));
        });
        return;
    }
    authorize(message.get(), api.api_key);
    auto ticket = state->queries.add();
    fetch(state->sessions.for_url(api.url), std::move(message), ticket.cancel, peer, max_models_body, timeout,
          [weak, id = ticket.id, done = std::move(done)](Fetched result) {
              auto s = weak.lock();
              if (!s) return;  // the resolver has gone, and its callers with it
              s->queries.finished(id);
              done(s, std::move(result));
          });
}

void Resolver::probe_port(const std::shared_ptr<State>& state, std::size_t next, int empty_port, Done done) {
    const Settings& settings = state->settings;
    const auto& ports = settings.local_ports;
    if (next >= ports.size()) {
        if (empty_port)
            done(no_local_model(empty_port, settings.config_path));
        else
            done(not_configured(settings.config_path, ports));
        return;
    }
    int port = ports[next];
    Api api;
    api.url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    api.model = settings.upstream.model;
    // No key: whoever listens on a port merely tried is no place for one.
    query_models(state, api, Peer::found, local_probe,
                 [api, port, next, empty_port, done = std::move(done)](const std::shared_ptr<State>& s,
                                                                       Fetched result) mutable {
                     if (is_success(result.status) && result.error.empty()) {
                         auto listed = parse_model_list(result.body);
                         std::string model = first_model(listed);
                         if (!api.model.empty() || !model.empty()) {
                             if (api.model.empty()) api.model = model;
                             g_printerr("using the local server %s, model %s\n", api.url.c_str(),
                                        codec::printable(api.model, model_name_bytes).c_str());
                             s->found = api;
                             keep_list(*s, api, result.body);
                             done(api);
                             return;
                         }
                         if (!empty_port) empty_port = port;
                     }
                     // Anything else (no server, a redirect, a refusal) is not the server looked for.
                     probe_port(s, next + 1, empty_port, std::move(done));
                 });
}

void Resolver::resolve(Done done) {
    const Settings& settings = state_->settings;
    if (!settings.upstream.url.empty() && !settings.upstream.model.empty()) {
        done(settings.upstream);
        return;
    }
    if (state_->found) {
        done(*state_->found);
        return;
    }
    if (settings.upstream.url.empty()) {
        probe_port(state_, 0, 0, std::move(done));
        return;
    }
    Api api = settings.upstream;
    query_models(
        state_, api, Peer::named, settings.connect,
        [api, done = std::move(done)](const std::shared_ptr<State>& s, Fetched result) mutable {
            const Settings& settings = s->settings;
            std::string host = url_host(api.url);
            std::vector<std::string> keys = configured_keys(settings);
            if (result.timed_out) {
                done(connect_timeout(host, static_cast<long>(settings.connect.count() / 1000)));
                return;
            }
            if (result.status == 0) {
                done(unreachable(host, redact_secrets(result.error, keys), settings.config_path));
                return;
            }
            if (is_redirect(result.status)) {
                done(redirected());
                return;
            }
            if (!is_success(result.status)) {
                done(from_upstream_status(result.status, result.body, host, settings.config_path, keys));
                return;
            }
            if (!result.error.empty()) {
                done(unreachable(host, result.error, settings.config_path));
                return;
            }
            api.model = first_model(parse_model_list(result.body));
            if (api.model.empty()) {
                done(no_model_named(host, settings.config_path));
                return;
            }
            g_printerr("no model set; using %s, the first %s offers\n",
                       codec::printable(api.model, model_name_bytes).c_str(), host.c_str());
            s->found = api;
            keep_list(*s, api, result.body);
            done(api);
        });
}

void Resolver::learn_sights(const std::shared_ptr<State>& state, std::size_t next,
                            std::function<void()> then) {
    // Ollama's /api/show, model by model, for those whose sight neither the list nor the name tells.
    auto& models = state->listed;
    while (next < models.size() && next < max_models_asked &&
           (!models[next].chat || cannot_chat_by_name(models[next].id) ||
            best_sight(models[next]) != Sight::unknown))
        ++next;
    if (!state->show_answers || next >= models.size() || next >= max_models_asked) {
        then();
        return;
    }
    const std::string url = server_root(state->listed_url) + "/api/show";
    glib::ObjectPtr<SoupMessage> message(soup_message_new("POST", url.c_str()));
    if (!message) {
        then();
        return;
    }
    const std::string body = nlohmann::json{{"model", models[next].id}}.dump();
    glib::BytesPtr bytes(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes.get());
    authorize(message.get(), state->listed_key());
    std::weak_ptr<State> weak = state;
    auto ticket = state->queries.add();
    fetch(state->sessions.for_url(url), std::move(message), ticket.cancel, state->listed_peer(),
          max_model_facts, local_probe,
          [weak, id = ticket.id, next, then = std::move(then)](Fetched result) mutable {
              auto s = weak.lock();
              if (!s) return;
              s->queries.finished(id);
              if (next >= s->listed.size()) return then();  // forgotten meanwhile
              if (is_success(result.status) && result.error.empty()) {
                  s->listed[next].sight = sight_from_show(result.body);
              } else {
                  s->show_answers = false;  // no Ollama: no model will be told about here
              }
              learn_sights(s, next + 1, std::move(then));
          });
}

void Resolver::for_pictures(const Api& chosen, bool newest_has_picture, Done done) {
    auto state = state_;
    if (!state->settings.upstream.model.empty() || state->listed_url != chosen.url || state->listed.empty()) {
        done(chosen);
        return;
    }
    auto decide = [weak = std::weak_ptr<State>(state), chosen, newest_has_picture, done] {
        auto s = weak.lock();
        if (!s) return;
        if (s->listed_url != chosen.url || s->listed.empty()) return done(chosen);  // forgotten meanwhile
        const ListedModel* unknown = nullptr;
        for (const auto& m : s->listed) {
            if (!m.chat || cannot_chat_by_name(m.id)) continue;
            const Sight sight = best_sight(m);
            if (sight == Sight::yes) {
                if (m.id != chosen.model)
                    g_printerr("the chat has pictures; using %s, which takes them\n",
                               codec::printable(m.id, model_name_bytes).c_str());
                Api api = chosen;
                api.model = m.id;
                return done(api);
            }
            if (sight == Sight::unknown && !unknown) unknown = &m;
        }
        if (!unknown && newest_has_picture) return done(model_cannot_see(chosen.model));
        Api api = chosen;
        // A model that may see before one known not to.
        for (const auto& m : s->listed) {
            if (m.id == chosen.model && best_sight(m) == Sight::no && unknown) api.model = unknown->id;
        }
        done(api);
    };
    if (state->sights_learnt) {
        decide();
        return;
    }
    // The first chat with pictures asks; any that come meanwhile wait for the same answers.
    state->learning.push_back(std::move(decide));
    if (state->learning.size() > 1) return;
    auto finish = [weak = std::weak_ptr<State>(state)] {
        auto s = weak.lock();
        if (!s) return;
        s->sights_learnt = true;
        auto waiting = std::move(s->learning);
        s->learning.clear();
        for (auto& w : waiting) w();
    };
    const std::string url = state->listed_url;
    if (!is_loopback_url(url)) {
        // A hosted server says what it says in its list; nothing else is asked of it.
        later(std::move(finish));
        return;
    }
    // LM Studio tells each model's type in a list of its own; then Ollama is asked model by model.
    glib::ObjectPtr<SoupMessage> message(
        soup_message_new("GET", (server_root(url) + "/api/v0/models").c_str()));
    if (!message) {
        later([state, finish] { learn_sights(state, 0, finish); });
        return;
    }
    authorize(message.get(), state->listed_key());
    std::weak_ptr<State> weak = state;
    auto ticket = state->queries.add();
    fetch(state->sessions.for_url(url), std::move(message), ticket.cancel, state->listed_peer(),
          max_model_facts, local_probe, [weak, id = ticket.id, finish](Fetched result) {
              auto s = weak.lock();
              if (!s) return;
              s->queries.finished(id);
              if (is_success(result.status) && result.error.empty()) {
                  for (const auto& typed : parse_model_list(result.body)) {
                      for (auto& m : s->listed) {
                          if (m.id != typed.id) continue;
                          if (typed.sight != Sight::unknown) m.sight = typed.sight;
                          m.chat = m.chat && typed.chat;
                      }
                  }
              }
              learn_sights(s, 0, finish);
          });
}

// ---- ChatCall ----

template <class Slot, class... Args>
ChatCall::Went ChatCall::report(Slot Events::*slot, Args&&... args) {
    if (!*alive_) return Went::gone;
    if (handed_over_) return Went::handed_over;
    // A copy: the callback may clear the slots (drain) or destroy the call while it runs.
    auto callback = events_.*slot;
    std::shared_ptr<bool> alive = alive_;
    if (callback) callback(std::forward<Args>(args)...);
    if (!*alive) return Went::gone;
    return handed_over_ ? Went::handed_over : Went::on;
}

ChatCall::ChatCall(const Sessions& sessions, const Api& api, std::string body, const Settings& settings,
                   Events events)
    : host_(url_host(api.url)),
      config_path_(settings.config_path),
      secrets_(configured_keys(settings)),
      events_(std::move(events)),
      cancel_(g_cancellable_new()),
      alive_(std::make_shared<bool>(true)) {
    if (!api.api_key.empty()) secrets_.push_back(api.api_key);
    message_.reset(soup_message_new("POST", join(api.url, "/chat/completions").c_str()));
    if (!message_) {
        // Reported from the loop, never from inside the constructor.
        later([this, alive = alive_] {
            if (*alive) report(&Events::on_no_response, unreadable_model_url(config_path_));
        });
        return;
    }
    authorize(message_.get(), api.api_key);
    peer_ = std::make_unique<PeerCheck>(message_.get(), cancel_.get(), upstream_peer(settings));
    // libsoup opens a new connection for every POST unless told it may take a kept one; a question is safe
    // to send on a kept connection (one the server closed meanwhile is retried on a new one before any
    // answer came), and a TLS handshake per question costs hosted models hundreds of milliseconds.
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_IDEMPOTENT);
    soup_message_headers_replace(soup_message_get_request_headers(message_.get()), "Accept",
                                 "text/event-stream, application/json");
    bytes_sent_ = body.size();
    glib::BytesPtr bytes = glib::bytes_holding(std::move(body));
    soup_message_set_request_body_from_bytes(message_.get(), "application/json", bytes.get());
    g_signal_connect(message_.get(), "network-event", G_CALLBACK(on_network_event), this);
    g_signal_connect(message_.get(), "wrote-headers", G_CALLBACK(on_wrote_headers), this);
    g_signal_connect(message_.get(), "wrote-body", G_CALLBACK(on_wrote_body), this);
    soup_session_send_async(sessions.for_url(api.url), message_.get(), G_PRIORITY_DEFAULT, cancel_.get(),
                            on_sent, glib::box(Token{this, alive_}));
}

ChatCall::~ChatCall() {
    cancel();
}

void ChatCall::cancel() {
    *alive_ = false;
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
    drain_timer_.cancel();
    // A body read to its end has let its connection go back to the pool; cancelling now would spoil it.
    if (eof_) return;
    g_cancellable_cancel(cancel_.get());
    // A stream let go before its end closes its connection (once a read in progress has returned): the
    // model's server sees the question withdrawn instead of writing the whole answer for nobody.
    stream_.reset();
}

void ChatCall::pause() {
    paused_ = true;
}

void ChatCall::resume() {
    paused_ = false;
    if (!read_held_) return;
    read_held_ = false;
    if (*alive_ && stream_) read_next();
}

void ChatCall::drain(std::function<void()> done) {
    handed_over_ = true;
    // Safe from inside a callback: each runs from a copy of its slot.
    events_ = {};
    drained_ = std::move(done);
    // Only the end is wanted now, as soon as it comes.
    resume();
    if (eof_ || !stream_ || !*alive_) {
        later([alive = alive_, this] {
            if (*alive) finish_drain();
        });
        return;
    }
    drain_timer_.start(drain_limit, "draining an answer", [this] {
        cancel();
        finish_drain();
    });
}

void ChatCall::finish_drain() {
    drain_timer_.cancel();
    auto done = std::move(drained_);
    drained_ = nullptr;
    // The owner may destroy this call from `done`: nothing here is touched after it.
    if (done) done();
}

ChatCall::Went ChatCall::report_events(std::vector<StreamEvent>& events) {
    for (auto& e : events) {
        if (e.kind != StreamEvent::Kind::error) continue;
        e.text = redact_secrets(e.text, secrets_);
        e.code = redact_secrets(e.code, secrets_);
    }
    return report(&Events::on_events, events);
}

ChatCall::Went ChatCall::report_request_sent() {
    if (request_sent_) return Went::on;
    request_sent_ = true;
    return report(&Events::on_request_sent);
}

void ChatCall::on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self) {
    glib::guarded("the model's connection", [&] {
        if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<ChatCall*>(self)->connected_ = true;
    });
}

void ChatCall::on_wrote_headers(SoupMessage*, gpointer self) {
    // A kept connection gives no network event; the request going out shows it is connected.
    glib::guarded("the question's head", [&] { static_cast<ChatCall*>(self)->connected_ = true; });
}

void ChatCall::on_wrote_body(SoupMessage*, gpointer data) {
    glib::guarded("the question's body", [&] {
        // Reported from the loop, not from inside libsoup's writing, which a callback might cancel.
        auto* self = static_cast<ChatCall*>(data);
        later([self, alive = self->alive_] {
            if (*alive && !self->request_sent_) self->report_request_sent();
        });
    });
}

void ChatCall::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto token = glib::reclaim<Token>(data);
    glib::guarded("the model's answer", [&] {
        GError* raw = nullptr;
        glib::ObjectPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, &raw));
        glib::ErrorPtr error(raw);
        // A stream nobody takes closes its connection as it goes.
        if (*token->alive) token->self->got_head(std::move(stream), error.get());
    });
}

void ChatCall::got_head(glib::ObjectPtr<GInputStream> stream, const GError* error) {
    if (!stream) {
        if (peer_ && peer_->refused()) {
            report(&Events::on_no_response, stranger_server(peer_->where(), peer_->owner(), config_path_));
            return;
        }
        if (is_cancelled(error)) return;
        report(&Events::on_no_response, unreachable(host_, describe_error(error, secrets_), config_path_));
        return;
    }
    status_ = static_cast<int>(soup_message_get_status(message_.get()));
    if (is_redirect(status_)) {
        // Whatever the other place would say is not the model's answer; the connection goes with the stream.
        stream.reset();
        report(&Events::on_no_response, redirected());
        return;
    }
    stream_ = std::move(stream);
    if (is_success(status_)) {
        const char* type =
            soup_message_headers_get_one(soup_message_get_response_headers(message_.get()), "Content-Type");
        body_ = is_json_type(type) ? Body::json : Body::stream;
    } else {
        body_ = Body::error;
    }
    // Each report may end the call; a call handed over to drain reads on, reporting nothing.
    Went went = report_request_sent();
    if (went == Went::on) went = report(&Events::on_activity);
    if (went == Went::on) went = report(&Events::on_head);
    if (went != Went::gone) read_on();
}

void ChatCall::read_next() {
    g_input_stream_read_bytes_async(stream_.get(), read_size, G_PRIORITY_DEFAULT, cancel_.get(), on_read,
                                    glib::box(Token{this, alive_}));
}

void ChatCall::read_on() {
    if (paused_ && !handed_over_) {
        read_held_ = true;
        return;
    }
    read_next();
}

void ChatCall::on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto token = glib::reclaim<Token>(data);
    glib::guarded("the model's answer", [&] {
        GError* raw = nullptr;
        glib::BytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw));
        glib::ErrorPtr error(raw);
        if (*token->alive) token->self->got_bytes(bytes.get(), error.get());
    });
}

void ChatCall::stop_reading() {
    // No read is in progress here: letting the stream go closes the connection now.
    stream_.reset();
}

void ChatCall::got_bytes(GBytes* bytes, const GError* error) {
    if (handed_over_) {
        got_drained_bytes(bytes);
        return;
    }
    if (!bytes) {
        if (is_cancelled(error)) return;
        if (body_ == Body::error) {
            // The error body broke off: what came is all the user gets.
            report(&Events::on_failed_status, status_, redact_secrets(whole_, secrets_));
        } else {
            report(&Events::on_end, describe_error(error, secrets_));
        }
        return;
    }
    gsize size = 0;
    const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
        got_end_of_body();
        return;
    }
    Went went = report(&Events::on_activity);
    if (went == Went::gone) return;
    if (went == Went::on && body_ == Body::stream) {
        std::vector<StreamEvent> events;
        reader_.feed(std::string_view(chunk, size), events);
        if (!events.empty() && report_events(events) == Went::gone) return;
    } else if (went == Went::on) {
        const std::size_t cap = body_ == Body::json ? max_json_body : max_error_body;
        if (whole_.size() + size > cap) {
            whole_.append(chunk, cap - whole_.size());
            stop_reading();
            if (body_ == Body::error)
                report(&Events::on_failed_status, status_, redact_secrets(whole_, secrets_));
            else
                report(&Events::on_end, "ответ сервера модели больше " + megabytes(cap));
            return;
        }
        whole_.append(chunk, size);
    }
    read_on();
}

void ChatCall::got_end_of_body() {
    eof_ = true;
    g_input_stream_close(stream_.get(), nullptr, nullptr);
    switch (body_) {
        case Body::stream: {
            std::vector<StreamEvent> events;
            reader_.finish(events);
            if (!events.empty() && report_events(events) != Went::on) return;
            report(&Events::on_end, std::string());
            return;
        }
        case Body::json: {
            std::string body = std::move(whole_);
            auto events = read_completion_body(body);
            if (events.empty() && looks_like_stream(body)) {
                // A stream under the wrong type.
                UpstreamStreamReader reader;
                reader.feed(body, events);
                reader.finish(events);
                if (!events.empty() && report_events(events) != Went::on) return;
                report(&Events::on_end, std::string());
                return;
            }
            if (events.empty()) {
                report(&Events::on_end, std::string("ответ сервера модели не читается"));
                return;
            }
            // One JSON object that parsed is a whole answer.
            events.push_back({StreamEvent::Kind::done, {}, {}});
            if (report_events(events) != Went::on) return;
            report(&Events::on_end, std::string());
            return;
        }
        case Body::error:
        case Body::none:
            report(&Events::on_failed_status, status_, redact_secrets(whole_, secrets_));
            return;
    }
}

void ChatCall::got_drained_bytes(GBytes* bytes) {
    // Draining: only the end matters, however it comes.
    if (bytes && g_bytes_get_size(bytes) > 0) {
        read_next();
        return;
    }
    if (bytes) {
        eof_ = true;
        g_input_stream_close(stream_.get(), nullptr, nullptr);
    }
    finish_drain();
}

}  // namespace kiru::gateway
