#pragma once
// kiru-gateway's HTTP side toward Kiru: `POST /api/chat` takes the page's chat and answers with a stream
// of `data: {"content": …}` lines ending in `data: [DONE]`, or with a status and a Russian text that says
// what to do. Only for local programs: requests from web pages (an Origin), for other host names (DNS
// rebinding) or of other content types are refused. Main loop only.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <libsoup/soup.h>

#include "base/result.hpp"
#include "gateway/settings.hpp"
#include "gateway/transcriber.hpp"
#include "gateway/upstream.hpp"

namespace kiru::gateway {

class Gateway {
  public:
    explicit Gateway(Settings settings);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens on the socket systemd passed (LISTEN_FDS), or else on the configured address.
    Status listen();
    // "127.0.0.1:47615", for the start message.
    std::string address() const;

    const Settings& settings() const { return settings_; }
    const Sessions& sessions() const { return sessions_; }
    Resolver& resolver() { return resolver_; }

  private:
    struct Exchange;
    friend struct Exchange;
    static void early_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                              gpointer self);
    static void handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
    bool host_allowed(std::string_view host) const;

    Settings settings_;
    Sessions sessions_;
    glib::ObjectPtr<SoupServer> server_;
    Resolver resolver_;
    Transcriber transcriber_;
    // Shared with the threads that prepare requests, which may still run while the gateway goes.
    std::shared_ptr<TextCache> images_ = std::make_shared<TextCache>(std::size_t{64} << 20);
    int active_ = 0;
    // Calls whose answer is whole, reading the last bytes of their body so their connection is kept.
    std::map<const ChatCall*, std::unique_ptr<ChatCall>> draining_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiru::gateway
