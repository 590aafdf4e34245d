#pragma once
// Which OpenAI-compatible server and model answer: the configured ones, or a server found on a local port;
// and, for a chat with pictures, a model of it that sees (model_sight.cpp). Loop thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/upstream/fetch.hpp"

namespace kiru::gateway {

class Resolver {
  public:
    using Done = std::function<void(std::variant<Api, Failure>)>;

    Resolver(const Settings& settings, HttpFetch& http, Loop& loop);
    // Cancels every query still running (closing its connection); their `done` callbacks are never called.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Which server and model answer. A configured url is used as it is (the model asked of the server when
    // none is set); without one, the local ports are tried in order and the first server that lists a
    // model, among those the user, root or a system account runs (peer_owner.hpp), is taken, without a key,
    // and kept for the rest of the run, or until it stops answering.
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
    // One request of the resolver's, dropped with it; `done` only while it is there.
    static void ask(const std::shared_ptr<State>& state, HttpRequest request, std::size_t limit,
                    std::chrono::milliseconds timeout, Answered done);

    std::shared_ptr<State> state_;
};

}  // namespace kiru::gateway
