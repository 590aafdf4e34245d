#pragma once
// What the resolver keeps between questions; shared by the finding of the server (discovery.cpp) and the
// learning of what its models see (model_sight.cpp).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/translation/model_list.hpp"
#include "gateway/upstream/discovery.hpp"

namespace kiru::gateway {

// A local port that accepts but does not answer is not the server we are looking for.
inline constexpr std::chrono::milliseconds local_probe{2000};

struct Resolver::State {
    const Settings& settings;
    HttpFetch& http;
    Loop& loop;
    std::optional<Api> found;
    Requests queries;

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

}  // namespace kiru::gateway
