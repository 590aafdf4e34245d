#include "gateway/setup/setup_probe.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "codec/text.hpp"
#include "codec/utf8.hpp"
#include "gateway/translation/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

// A port of this machine that accepts and does not answer is not the server looked for.
constexpr std::chrono::milliseconds probe_time{3000};
// A hosted list crosses the network, and its server may be slow to put it together.
constexpr std::chrono::milliseconds list_time{10'000};
constexpr std::chrono::milliseconds transcription_probe_time{5000};
// A hosted list with every model's description runs to a few hundred kilobytes.
constexpr std::size_t max_list_body = std::size_t{16} << 20;
// Ollama's answer about one model carries its licence and template.
constexpr std::size_t max_show_body = std::size_t{2} << 20;
// Only the status of a speech server's refusal matters.
constexpr std::size_t max_refusal_body = std::size_t{64} << 10;
// Asking about more models than anyone installs would only make the wait longer.
constexpr std::size_t max_shown_models = 64;

bool answered_well(const Fetched& f) {
    return f.status >= 200 && f.status < 300 && f.error.empty();
}

// A form without a recording is refused by a server that has the endpoint; a missing route, a redirect or no
// answer says there is none. A success cannot be the endpoint's (there was nothing to transcribe): some
// servers answer every path they do not know with one.
bool has_endpoint(const Fetched& f) {
    return f.status >= 400 && f.status != 404 && f.status != 405 && f.status != 501;
}

// whisper.cpp's server refuses a form without its file with a 200 that says so in `error`.
bool has_inference(const Fetched& f) {
    if (has_endpoint(f)) return true;
    if (f.status < 200 || f.status >= 300) return false;
    auto value = nlohmann::json::parse(f.body.begin(), f.body.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return false;
    auto error = value.find("error");
    return error != value.end() && error->is_string() &&
           error->get_ref<const std::string&>().find("file") != std::string::npos;
}

std::vector<ListedModel> usable(std::vector<ListedModel> models) {
    std::erase_if(models, [](const ListedModel& m) { return !usable_model_name(m.id); });
    return models;
}

std::string local_base(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

struct PortSeen {
    std::optional<std::uint32_t> owner;  // as one of its connections found it
    bool stranger = false;               // another user's, or nobody could tell whose: nothing sent
    // What every answer says of the port's owner, whatever else it says.
    void note(const Fetched& f) {
        if (f.owner) owner = f.owner;
        stranger = stranger || f.stranger;
    }
    bool answered = false;
    std::vector<ListedModel> listed;     // /v1/models
    std::vector<ListedModel> lm_studio;  // /api/v0/models, with each model's type
    std::map<std::string, Sight> shown;  // Ollama's /api/show
    bool inference = false;
    bool transcriptions = false;
};

LocalServers gather(const std::map<int, std::shared_ptr<PortSeen>>& ports, const std::vector<int>& chat_ports,
                    const std::vector<int>& speech_ports, std::optional<std::uint32_t> self) {
    auto owner_unless_self = [self](const PortSeen& p) {
        return p.owner && p.owner != self ? p.owner : std::nullopt;
    };

    LocalServers found;
    for (auto& [port, p] : ports) {
        if (p->stranger) found.strangers.push_back({port, p->owner});
    }
    for (int port : chat_ports) {
        auto& p = *ports.at(port);
        if (!p.answered || p.stranger ||
            std::any_of(found.chat.begin(), found.chat.end(),
                        [&](const LocalServer& s) { return s.port == port; }))
            continue;
        LocalServer server;
        server.port = port;
        server.owner = owner_unless_self(p);
        server.url = local_base(port) + "/v1";
        std::vector<ListedModel> list = p.listed;
        if (!p.lm_studio.empty()) {
            server.kind = "LM Studio";
            list = p.lm_studio;
        } else if (!p.shown.empty()) {
            server.kind = "Ollama";
            for (auto& m : list) {
                auto it = p.shown.find(m.id);
                if (it != p.shown.end() && it->second != Sight::unknown) m.sight = it->second;
            }
        }
        server.listed = list.size();
        server.models = models_to_offer(std::move(list), false);
        found.chat.push_back(std::move(server));
    }
    for (int port : speech_ports) {
        auto& p = *ports.at(port);
        if (p.stranger || std::any_of(found.speech.begin(), found.speech.end(),
                                      [&](const SpeechServer& s) { return s.port == port; }))
            continue;
        // The OpenAI-compatible endpoint first: a url= in the settings reaches only that one.
        if (p.transcriptions)
            found.speech.push_back({port, owner_unless_self(p), false, local_base(port) + "/v1"});
        else if (p.inference)
            found.speech.push_back({port, owner_unless_self(p), true, {}});
    }
    // The user's own first, in the order of the ports: what setup offers first.
    std::stable_partition(found.chat.begin(), found.chat.end(),
                          [](const LocalServer& s) { return !s.owner; });
    std::stable_partition(found.speech.begin(), found.speech.end(),
                          [](const SpeechServer& s) { return !s.owner; });
    return found;
}

}  // namespace

bool usable_model_name(std::string_view id) {
    if (id.empty() || id.size() > 256 || codec::valid_utf8_prefix(id) != id.size()) return false;
    for (std::size_t at = 0; at < id.size();) {
        auto c = codec::next_code_point(id, at);
        if (!c || codec::is_blank_or_invisible(*c)) return false;
    }
    return true;
}

FormBody text_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Neither names nor values here hold it: ours are fixed words.
    const std::string boundary = "kiru-form-7d1c2a9e4b";
    FormBody form;
    form.content_type = "multipart/form-data; boundary=" + boundary;
    for (const auto& [name, value] : fields) {
        form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                     value + "\r\n";
    }
    form.body += "--" + boundary + "--\r\n";
    return form;
}

Prober::Prober(Loop& loop, HttpFetch& http, std::optional<std::uint32_t> self)
    : loop_(loop), http_(http), self_(self) {}

Prober::~Prober() = default;

void Prober::send(HttpRequest request, const std::string& key, std::size_t limit,
                  std::chrono::milliseconds timeout, Done done) {
    authorize(request, key);
    ++running_;
    requests_.add([&](std::uint64_t id) {
        return fetch(http_, loop_, std::move(request), limit, timeout,
                     [this, id, done = std::move(done)](Fetched result) {
                         // Letting the request go ends this closure: what follows uses copies only.
                         Prober* self = this;
                         auto then = std::move(done);
                         self->requests_.finished(id);
                         // First the answer, which may send more; then the count, so that the wait sees
                         // those too.
                         then(std::move(result));
                         if (--self->running_ == 0) self->idle();
                     });
    });
}

void Prober::get(const std::string& url, const std::string& key, Peer peer, std::size_t limit,
                 std::chrono::milliseconds timeout, Done done) {
    HttpRequest request;
    request.url = url;
    request.peer = peer;
    send(std::move(request), key, limit, timeout, std::move(done));
}

void Prober::post_json(const std::string& url, const std::string& body, std::size_t limit,
                       std::chrono::milliseconds timeout, Done done) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.content_type = "application/json";
    request.body = body;
    request.peer = Peer::found;
    send(std::move(request), {}, limit, timeout, std::move(done));
}

void Prober::post_empty_form(const std::string& url, const std::string& key, Peer peer, bool with_model,
                             Done done) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (with_model) fields.emplace_back("model", "whisper-1");
    fields.emplace_back("response_format", "json");
    FormBody form = text_form(fields);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.content_type = std::move(form.content_type);
    request.body = std::move(form.body);
    request.peer = peer;
    send(std::move(request), key, max_refusal_body, with_model ? transcription_probe_time : probe_time,
         std::move(done));
}

void Prober::idle() {
    std::vector<std::function<void()>> due;
    due.swap(when_idle_);
    for (auto& then : due) then();
}

void Prober::when_idle(std::function<void()> then) {
    if (running_ == 0) return then();
    when_idle_.push_back(std::move(then));
}

void Prober::look_around(const std::vector<int>& chat_ports, const std::vector<int>& speech_ports,
                         std::function<void(LocalServers)> done) {
    std::map<int, std::shared_ptr<PortSeen>> ports;
    auto port_of = [&](int port) {
        auto& p = ports[port];
        if (!p) p = std::make_shared<PortSeen>();
        return p;
    };
    for (int port : chat_ports) {
        auto p = port_of(port);
        const std::string base = local_base(port);
        get(base + "/v1/models", {}, Peer::found, max_list_body, probe_time, [this, p, base](Fetched f) {
            p->note(f);
            if (!answered_well(f)) return;
            p->answered = true;
            p->listed = usable(parse_model_list(f.body));
            // Only Ollama says which of its models see, and only one model at a time.
            for (std::size_t i = 0; i < p->listed.size() && i < max_shown_models; ++i) {
                const std::string id = p->listed[i].id;
                post_json(base + "/api/show", nlohmann::json{{"model", id}}.dump(), max_show_body, probe_time,
                          [p, id](Fetched shown) {
                              p->note(shown);
                              if (answered_well(shown)) p->shown[id] = sight_from_show(shown.body);
                          });
            }
        });
        get(base + "/api/v0/models", {}, Peer::found, max_list_body, probe_time, [p](Fetched f) {
            p->note(f);
            if (answered_well(f)) p->lm_studio = usable(parse_model_list(f.body));
        });
    }
    for (int port : speech_ports) {
        auto p = port_of(port);
        const std::string base = local_base(port);
        post_empty_form(base + "/inference", {}, Peer::found, false, [p](Fetched f) {
            p->note(f);
            p->inference = has_inference(f);
        });
        post_empty_form(base + "/v1/audio/transcriptions", {}, Peer::found, true, [p](Fetched f) {
            p->note(f);
            p->transcriptions = has_endpoint(f);
        });
    }
    when_idle([ports = std::move(ports), chat_ports, speech_ports, self = self_, done = std::move(done)] {
        done(gather(ports, chat_ports, speech_ports, self));
    });
}

void Prober::models(const std::string& url, const std::string& key, std::function<void(ModelOffer)> done) {
    const std::string base = codec::without_trailing_slash(url);
    const std::vector<std::string> secrets{key};
    get(base + "/models", key, Peer::named, max_list_body, list_time, [base, secrets, done](Fetched f) {
        ModelOffer offer;
        if (f.timed_out) {
            offer.error = "нет ответа за " + std::to_string(list_time.count() / 1000) + " с";
        } else if (f.status == 0) {
            offer.error = redact_secrets(f.error, secrets);
        } else if (is_redirect(f.status)) {
            offer.error = "сервер перенаправил запрос на другой адрес";
        } else if (f.status < 200 || f.status >= 300) {
            std::string message = upstream_message(f.body, secrets);
            offer.error =
                "сервер ответил " + std::to_string(f.status) + (message.empty() ? "" : ": " + message);
        } else if (!f.error.empty()) {
            offer.error = redact_secrets(f.error, secrets);
        } else {
            auto list = usable(parse_model_list(f.body));
            offer.listed = list.size();
            offer.models = models_to_offer(std::move(list), !is_loopback_url(base));
        }
        done(std::move(offer));
    });
}

void Prober::transcribes(const std::string& url, const std::string& key, Peer peer,
                         std::function<void(std::optional<bool>)> done) {
    const std::string base = codec::without_trailing_slash(url);
    post_empty_form(base + "/audio/transcriptions", key, peer, true, [done = std::move(done)](Fetched f) {
        // No answer at all (no network, another user's server) says nothing about the endpoint.
        done(f.status != 0 ? std::optional<bool>(has_endpoint(f)) : std::nullopt);
    });
}

}  // namespace kiru::gateway
