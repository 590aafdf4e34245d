/*
 * Settles which server and model answer: from the settings, from a choice kept earlier, or by
 * asking a server for its model list. With no url the local ports are walked one after another;
 * with a url but no model that one server is queried. Both routes send their query through the
 * same helper, whose callback holds the shared state only weakly, so an answer that comes after
 * the resolver has gone is dropped. A choice that took a query is kept together with its list,
 * which the later choice of a model for pictures reads.
 */
#include "gateway/upstream/discovery.hpp"

#include "codec/utf8.hpp"
#include "gateway/core/log.hpp"
#include "gateway/upstream/resolver_state.hpp"

namespace kiru::gateway {

namespace {

// A list of models with their descriptions, as hosted services give it, is a few hundred kilobytes.
constexpr std::size_t max_models_body = std::size_t{16} << 20;

// The model a list names first that can chat (an embedding model listed first answers no question); the
// first of all when none is known to.
std::string first_model(const std::vector<ListedModel>& models) {
    // Both the list's own word and the model's name must allow chat. An empty result tells the
    // callers that there is no model to offer.
    for (const auto& m : models) {
        if (m.chat && !cannot_chat_by_name(m.id)) return m.id;
    }
    return models.empty() ? std::string() : models.front().id;
}

}  // namespace

Resolver::Resolver(const Settings& settings, HttpFetch& http, Loop& loop)
    : state_(std::make_shared<State>(settings, http, loop)) {}

Resolver::~Resolver() = default;

// The list and what was learnt from it belong to the dropped server, so they go with it.
// show_answers returns to true because the next server found may well answer /api/show.
void Resolver::forget_local() {
    state_->found.reset();
    state_->listed_url.clear();
    state_->listed.clear();
    state_->sights_learnt = false;
    state_->show_answers = true;
}

// The url is stored beside the list so that for_pictures can tell whether the list is that of the
// server it was given. A new list starts with nothing learnt about it.
void Resolver::keep_list(State& state, const Api& api, std::string_view body) {
    state.listed_url = api.url;
    state.listed = parse_model_list(body);
    state.sights_learnt = false;
    state.show_answers = true;
}

void Resolver::ask(const std::shared_ptr<State>& state, HttpRequest request, std::size_t limit,
                   std::chrono::milliseconds timeout, Answered done) {
    std::weak_ptr<State> weak = state;
    // The id is handed out before the request exists, so that its callback can name the request to
    // finished().
    state->queries.add([&](std::uint64_t id) {
        return fetch(state->http, state->loop, std::move(request), limit, timeout,
                     [weak, id, done = std::move(done)](Fetched result) {
                         auto s = weak.lock();
                         if (!s) return;  // the resolver has gone, and its callers with it
                         // The callback is taken out first, since finished() destroys the request
                         // it belongs to. The strong reference in `s` keeps the state alive while
                         // `answered` runs, even if that destroys the resolver.
                         auto answered = std::move(done);
                         s->queries.finished(id);
                         answered(s, std::move(result));
                     });
    });
}

void Resolver::query_models(const std::shared_ptr<State>& state, const Api& api, Peer peer,
                            std::chrono::milliseconds timeout, Answered done) {
    HttpRequest request;
    request.url = join_url(api.url, "/models");
    request.peer = peer;
    authorize(request, api.api_key);
    ask(state, std::move(request), max_models_body, timeout, std::move(done));
}

// Tries one port per call and goes on to next + 1 from the answer, so the order in the settings
// decides, not speed. empty_port carries the first port that answered well but gave no model, 0
// while there is none. With ports 1234 and 11434, where the first lists nothing and the second
// refuses, the walk ends with empty_port 1234 and reports no_local_model for it.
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
                     // The status alone is not enough: a 200 whose body broke off or passed the
                     // limit carries an error too.
                     if (is_success(result.status) && result.error.empty()) {
                         auto listed = parse_model_list(result.body);
                         std::string model = first_model(listed);
                         // A model set without a url is taken as it stands, even from a server
                         // whose list is empty.
                         if (!api.model.empty() || !model.empty()) {
                             if (api.model.empty()) api.model = model;
                             log_line("using the local server " + api.url + ", model " +
                                      codec::printable(api.model, model_name_bytes));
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

// `done` may run before this returns, when the answer is already known, or later from the loop.
void Resolver::resolve(Done done) {
    const Settings& settings = state_->settings;
    // A complete configuration is used without asking for a list, so `found` and `listed` stay
    // untouched.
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
            // The time-out is tested first because the head may have come before time ran out: the
            // status can then be 200 although the answer is not whole.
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
            // A 2xx answer with an error is an incomplete body, so no model is picked from it.
            if (!result.error.empty()) {
                done(unreachable(host, result.error, settings.config_path));
                return;
            }
            api.model = first_model(parse_model_list(result.body));
            if (api.model.empty()) {
                done(no_model_named(host, settings.config_path));
                return;
            }
            log_line("no model set; using " + codec::printable(api.model, model_name_bytes) + ", the first " +
                     host + " offers");
            // Kept before `done` runs, so that a callback going straight on to for_pictures finds
            // the list.
            s->found = api;
            keep_list(*s, api, result.body);
            done(api);
        });
}

}  // namespace kiru::gateway
