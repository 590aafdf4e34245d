#pragma once
// kiru-gateway's HTTP side toward Kiru: listening, admission and routing. `POST /api/chat` takes the page's
// chat and answers with a stream of `data: {"content": …}` lines ending in `data: [DONE]`, or with a status
// and a Russian text that says what to do (the Exchange); `GET /api/health` says the gateway is there. Only
// for local programs: requests from web pages (an Origin), for other host names (DNS rebinding), with an
// authority of their own, or of other content types are refused. Main loop only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libsoup/soup.h>

#include "base/result.hpp"
#include "gateway/exchange/exchange.hpp"
#include "gateway/service/glib_loop.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/transport/connections.hpp"
#include "gateway/transport/listener.hpp"

namespace kiru::gateway {

class Gateway {
  public:
    explicit Gateway(Settings settings);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Accepts on these sockets from now on.
    void serve(std::vector<ListeningSocket> sockets);
    // New settings for the questions that come from now on. The listening sockets stay as they are.
    void reload(Settings settings);

    const Settings& settings() const { return side_->settings(); }
    std::shared_ptr<ModelSide> model_side() const { return side_; }

  private:
    struct Request;
    static void early_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                              gpointer self);
    static void handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
    struct Route {
        std::string_view path;
        void (Gateway::*head)(SoupServerMessage*, const Connections::Peer&);
        void (Gateway::*whole)(SoupServerMessage*);
    };
    static const Route routes[];
    static const Route* route_of(const char* path);
    void admit_chat(SoupServerMessage* msg, const Connections::Peer& peer);
    void answer_chat(SoupServerMessage* msg);
    void answer_health(SoupServerMessage* msg);
    void admit_transcribe(SoupServerMessage* msg, const Connections::Peer& peer);
    void answer_transcribe(SoupServerMessage* msg);
    void admit_setup(SoupServerMessage* msg, const Connections::Peer& peer);
    void answer_setup(SoupServerMessage* msg);
    bool host_allowed(SoupServerMessage* msg, const Connections::Peer& peer) const;
    void log(SoupServerMessage* msg) const;

    std::shared_ptr<Loop> loop_ = std::make_shared<GlibLoop>();
    std::shared_ptr<TextCache> images_ = std::make_shared<TextCache>(std::size_t{64} << 20);
    std::shared_ptr<ModelSide> side_;
    // Bodies still arriving hold what they hold; questions count once their body is whole.
    Allowance unfinished_bodies_{std::size_t{512} << 20};
    Allowance questions_;
    glib::ObjectPtr<SoupServer> server_;
    // The silent end of the socket pair libsoup is given as a listener of its own (see the constructor).
    glib::ObjectPtr<GSocket> keepalive_peer_;
    std::unique_ptr<Connections> connections_;
};

}  // namespace kiru::gateway
