// What the models of the server the gateway chose can see, learnt once per run: from the list itself, from
// LM Studio's list of its own, from Ollama model by model, or from the names.

#include <nlohmann/json.hpp>

#include "codec/text.hpp"
#include "codec/utf8.hpp"
#include "gateway/core/log.hpp"
#include "gateway/upstream/discovery.hpp"
#include "gateway/upstream/resolver_state.hpp"

namespace kiru::gateway {

namespace {

// Their answers about models are small; a server that sends more is not one of them.
constexpr std::size_t max_model_facts = std::size_t{4} << 20;
// Each model whose sight is asked of the server in turn, at most this many.
constexpr std::size_t max_models_asked = 32;

// The server's root, where LM Studio and Ollama answer their own requests: the url without its /v1.
std::string server_root(std::string_view url) {
    std::string root = codec::without_trailing_slash(std::string(url));
    if (root.ends_with("/v1")) root.resize(root.size() - 3);
    return root;
}

}  // namespace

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
    HttpRequest request;
    request.method = "POST";
    request.url = server_root(state->listed_url) + "/api/show";
    request.content_type = "application/json";
    request.body = nlohmann::json{{"model", models[next].id}}.dump();
    request.peer = state->listed_peer();
    authorize(request, state->listed_key());
    ask(state, std::move(request), max_model_facts, local_probe,
        [next, then = std::move(then)](const std::shared_ptr<State>& s, Fetched result) mutable {
            if (result.bad_url) return then();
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
                    log_line("the chat has pictures; using " + codec::printable(m.id, model_name_bytes) +
                             ", which takes them");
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
        state->loop.post("what a hosted server's models see", std::move(finish));
        return;
    }
    // LM Studio tells each model's type in a list of its own; then Ollama is asked model by model.
    HttpRequest request;
    request.url = server_root(url) + "/api/v0/models";
    request.peer = state->listed_peer();
    authorize(request, state->listed_key());
    ask(state, std::move(request), max_model_facts, local_probe,
        [finish](const std::shared_ptr<State>& s, Fetched result) {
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

}  // namespace kiru::gateway
