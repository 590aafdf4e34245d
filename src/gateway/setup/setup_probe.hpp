#pragma once
// What `kiru-gateway setup` asks of servers: which model servers and speech servers listen on this machine,
// which models a server offers and which of them take pictures, whether a server transcribes. Every request
// is bounded in time and in the bytes read, and what comes back is read as hostile: model names that could
// not go into a settings file or onto a terminal as they are are left out. Loop thread only: each call
// returns at once and calls its `done` from the loop once the answers are in; the terminal's set-up waits for
// them itself (setup.cpp). The Prober must outlive what it was asked; dropping it drops what is still out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"
#include "gateway/translation/model_list.hpp"
#include "gateway/upstream/fetch.hpp"

namespace kiru::gateway {

// A model server on 127.0.0.1.
struct LocalServer {
    int port = 0;
    // Who runs it, when not the user: root or a system account (another user's server is never asked).
    std::optional<std::uint32_t> owner;
    std::string url;   // its OpenAI-compatible base, http://127.0.0.1:PORT/v1
    std::string kind;  // "Ollama" or "LM Studio" when its own endpoints answered; empty otherwise
    std::size_t listed = 0;
    std::vector<ListedModel> models;  // those worth offering (models_to_offer), sight as its server said
};

// A speech server on 127.0.0.1, told by the endpoint that answered, as the gateway's transcriber tells them.
struct SpeechServer {
    int port = 0;
    std::optional<std::uint32_t> owner;  // as LocalServer's
    bool inference = false;  // whisper.cpp's server: its own /inference form, no …/audio/transcriptions
    std::string url;         // otherwise the OpenAI-compatible base, http://127.0.0.1:PORT/v1
};

// A port another user listens on: nothing was sent there.
struct StrangerPort {
    int port = 0;
    std::optional<std::uint32_t> owner;  // nothing: who listens could not be told
};

// What answered, the user's own servers first, then root's and system accounts'.
struct LocalServers {
    std::vector<LocalServer> chat;
    std::vector<SpeechServer> speech;
    std::vector<StrangerPort> strangers;
};

struct ModelOffer {
    std::vector<ListedModel> models;  // worth offering, those taking pictures first
    std::size_t listed = 0;           // all the list named
    std::string error;  // why there is no list: for the terminal, keys hidden; empty when one came
};

class Prober {
  public:
    // `self`: the uid this process runs as, whose servers are the user's own.
    Prober(Loop& loop, HttpFetch& http, std::optional<std::uint32_t> self);
    ~Prober();
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    // Every port of both lists at once, a few seconds each at most; nothing is sent to another user's
    // (Peer::found), and no key to any.
    void look_around(const std::vector<int>& chat_ports, const std::vector<int>& speech_ports,
                     std::function<void(LocalServers)> done);
    // GET <url>/models, with the key as a bearer token: a server the user named.
    void models(const std::string& url, const std::string& key, std::function<void(ModelOffer)> done);
    // Whether <url>/audio/transcriptions is there. `peer`: Peer::found for a server look_around found.
    // Nothing when the server did not answer.
    void transcribes(const std::string& url, const std::string& key, Peer peer,
                     std::function<void(std::optional<bool>)> done);

  private:
    using Done = std::function<void(Fetched)>;
    void send(HttpRequest request, const std::string& key, std::size_t limit,
              std::chrono::milliseconds timeout, Done done);
    void get(const std::string& url, const std::string& key, Peer peer, std::size_t limit,
             std::chrono::milliseconds timeout, Done done);
    // A form as the speech servers take it, without a recording: a server that has the endpoint refuses it
    // at once, one that has not answers 404.
    void post_empty_form(const std::string& url, const std::string& key, Peer peer, bool with_model,
                         Done done);
    // To a server found by looking.
    void post_json(const std::string& url, const std::string& body, std::size_t limit,
                   std::chrono::milliseconds timeout, Done done);
    // Once every request sent so far (and those their answers sent) has answered; at once if none is out.
    void when_idle(std::function<void()> then);
    void idle();

    Loop& loop_;
    HttpFetch& http_;
    std::optional<std::uint32_t> self_;
    std::size_t running_ = 0;
    std::vector<std::function<void()>> when_idle_;
    // Last: dropped first, so no answer comes to a Prober half gone.
    Requests requests_;
};

// A multipart/form-data body of text fields (RFC 7578), and the Content-Type that names its boundary.
struct FormBody {
    std::string content_type;
    std::string body;
};
FormBody text_form(const std::vector<std::pair<std::string, std::string>>& fields);

// Whether a model's name can be offered: UTF-8 text without blanks or control characters, at most 256 bytes
// (what a server sends is shown on the terminal and written into the settings file).
bool usable_model_name(std::string_view id);

}  // namespace kiru::gateway
