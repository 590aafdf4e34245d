#include "gateway/upstream/transcriber.hpp"

#include <memory>
#include <optional>
#include <random>
#include <tuple>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "codec/text.hpp"
#include "gateway/core/log.hpp"
#include "gateway/translation/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

std::pair<std::uint64_t, std::uint64_t> map_key(const ContentKey& key) {
    return {key.high, key.low};
}

// A transcript in JSON: the text of a long recording is tens of kilobytes.
constexpr std::size_t max_transcript_body = std::size_t{4} << 20;

}  // namespace

std::pair<std::string, std::string> recording_file(const std::string& format) {
    // The format names the extension, and servers tell the codec by it; it comes from the page, so only
    // letters and digits go into the header.
    std::string clean;
    for (char c : format) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) clean.push_back(c);
        if (c >= 'A' && c <= 'Z') clean.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    if (clean.empty()) clean = "webm";
    static const std::map<std::string, std::string> types{
        {"webm", "audio/webm"}, {"m4a", "audio/mp4"}, {"mp4", "audio/mp4"},   {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},   {"ogg", "audio/ogg"}, {"flac", "audio/flac"},
    };
    auto type = types.find(clean);
    return {"recording." + clean, type == types.end() ? "application/octet-stream" : type->second};
}

Form multipart_form(const std::vector<FormPart>& parts, const std::string& boundary) {
    // Unquoted: a boundary of letters, digits and dashes needs none, and some servers take no quotes.
    Form form{"multipart/form-data; boundary=" + boundary, {}};
    std::size_t size = boundary.size() + 8;
    for (const auto& p : parts)
        size += p.value.size() + p.name.size() + p.file_name.size() + p.media_type.size() + 128;
    form.body.reserve(size);
    std::string& out = form.body;
    for (const auto& p : parts) {
        out.append("--")
            .append(boundary)
            .append("\r\nContent-Disposition: form-data; name=\"")
            .append(p.name)
            .append("\"");
        if (!p.file_name.empty())
            out.append("; filename=\"")
                .append(p.file_name)
                .append("\"\r\nContent-Type: ")
                .append(p.media_type);
        out.append("\r\n\r\n").append(p.value).append("\r\n");
    }
    out.append("--").append(boundary).append("--\r\n");
    return form;
}

std::string new_boundary() {
    // Random, so that no recording holds it by design; 128 bits, so that none holds it by chance.
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    std::string boundary = "kiru-form-";
    for (int i = 0; i < 4; ++i) {
        const auto word = static_cast<std::uint32_t>(random());
        for (int shift = 28; shift >= 0; shift -= 4) boundary.push_back(hex[(word >> shift) & 0xf]);
    }
    return boundary;
}

// One place a recording may be transcribed: an OpenAI-compatible `…/audio/transcriptions`, or whisper.cpp's
// server's own `/inference` form.
struct Transcriber::Endpoint {
    std::string url;  // the whole request URL
    bool inference = false;
    std::string api_key;
    bool local_guess = false;  // one of the local ports tried: a missing endpoint there means "look further"
    Peer peer = Peer::named;  // found on a port (a guess, or the chat's server found so): trusted owners only
};

struct Transcriber::State {
    const Settings& settings;
    HttpFetch& http;
    Loop& loop;
    // The local speech server that transcribed, for the rest of the run.
    std::optional<Endpoint> local;
    TextCache done{std::size_t{8} << 20};
    // Recordings on their way, with everyone who waits for each.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::function<void(const Transcript&)>>>
        waiting;
    Requests jobs;
};

Transcriber::Transcriber(const Settings& settings, HttpFetch& http, Loop& loop)
    : state_(std::make_shared<State>(settings, http, loop)) {}

Transcriber::~Transcriber() = default;

Api Transcriber::api_for(const Api& upstream) const {
    const Settings& settings = state_->settings;
    Api api = settings.transcription;
    if (api.url.empty()) {
        api.url = upstream.url;
        if (!settings.transcription_own_key) api.api_key = upstream.api_key;
    } else if (!settings.transcription_own_key && url_host(api.url) == url_host(upstream.url)) {
        // The upstream's key goes only to the upstream's host: a transcription server elsewhere needs a key
        // of its own, or none.
        api.api_key = upstream.api_key;
    }
    return api;
}

void Transcriber::transcribe(const std::vector<Recording>& recordings, const Api& upstream, Done done) {
    struct Gather {
        std::vector<Transcript> results;
        size_t left = 0;
        Done done;
    };
    auto gather = std::make_shared<Gather>();
    gather->results.resize(recordings.size());
    gather->done = std::move(done);
    gather->left = recordings.size() + 1;  // one more, given up below, so that `done` never runs inside
    auto arrive = [gather] {
        if (--gather->left == 0) {
            auto done = std::move(gather->done);
            done(std::move(gather->results));
        }
    };
    Api api = api_for(upstream);
    for (size_t i = 0; i < recordings.size(); ++i) {
        if (auto known = state_->done.find(recordings[i].key)) {
            gather->results[i] = {true, std::move(*known)};
            arrive();
            continue;
        }
        auto& waiters = state_->waiting[map_key(recordings[i].key)];
        bool first = waiters.empty();
        waiters.push_back([gather, i, arrive](const Transcript& t) {
            gather->results[i] = t;
            arrive();
        });
        if (first) start(state_, recordings[i], api);
    }
    std::weak_ptr<State> weak = state_;
    state_->loop.post("transcripts known", [weak, arrive] {
        if (!weak.expired()) arrive();
    });
}

namespace {

// What a transcription server's answer means for the user; failures without any of `keys`.
Transcript transcript_of(const Fetched& answer, const std::vector<std::string>& keys) {
    if (answer.timed_out) return {false, "сервер распознавания не ответил вовремя"};
    if (answer.status == 0) return {false, redact_secrets(answer.error, keys)};
    if (is_redirect(answer.status))
        return {false, "сервер распознавания перенаправил запрос на другой адрес"};
    if (answer.status < 200 || answer.status >= 300) {
        std::string message = upstream_message(answer.body, keys);
        return {false,
                "сервер ответил " + std::to_string(answer.status) + (message.empty() ? "" : ": " + message)};
    }
    if (!answer.error.empty()) return {false, redact_secrets(answer.error, keys)};
    auto value = nlohmann::json::parse(answer.body.begin(), answer.body.end(), nullptr,
                                       /*allow_exceptions=*/false);
    if (value.is_object()) {
        auto t = value.find("text");
        if (t != value.end() && t->is_string()) return {true, t->get<std::string>()};
    }
    return {false, "сервер распознавания дал ответ без текста"};
}

}  // namespace

namespace {

// Not the server looked for: it has no such endpoint, or, on a local port merely tried, nothing listens. The
// chat's own server out of reach keeps its reason (a network down is no missing speech server).
bool no_endpoint(const Fetched& answer, bool local_guess) {
    if (answer.status == 404 || answer.status == 405 || answer.status == 501) return true;
    // Another user's server was given nothing; one of the user's own may still be further on.
    if (local_guess && answer.stranger) return true;
    return local_guess && answer.status == 0 && !answer.timed_out && !answer.cancelled;
}

}  // namespace

std::vector<Transcriber::Endpoint> Transcriber::endpoints(const State& state, const Api& api) {
    const Settings& settings = state.settings;
    const std::string base = codec::without_trailing_slash(api.url);
    // The chat's server, when the gateway found it on a local port, is held to the same owners here.
    const bool found = settings.transcription.url.empty() && upstream_peer(settings) == Peer::found;
    std::vector<Endpoint> out{
        {base + "/audio/transcriptions", false, api.api_key, false, found ? Peer::found : Peer::named}};
    // A transcription server of the user's own is the one asked, and the only one.
    if (!settings.transcription.url.empty()) return out;
    if (state.local) return {*state.local};
    // The recording goes to a port merely tried only when the chat's server was found that way too, or the
    // user asked for the ports (in the file, or by choosing a speech server in setup): a model server the
    // user named, or a hosted one, never loses its recordings to whoever listens on 8080.
    if (!found && !settings.transcription_ports_set) return out;
    for (int port : settings.transcription_local_ports) {
        const std::string local = "http://127.0.0.1:" + std::to_string(port);
        // No key: the upstream's goes to the upstream's host alone.
        if (local + "/v1/audio/transcriptions" != out.front().url)
            out.push_back({local + "/v1/audio/transcriptions", false, {}, true, Peer::found});
        out.push_back({local + "/inference", true, {}, true, Peer::found});
    }
    return out;
}

void Transcriber::start(const std::shared_ptr<State>& state, const Recording& recording, const Api& api) {
    std::weak_ptr<State> weak = state;
    auto fail_soon = [&](std::string why) {
        state->loop.post("a recording that cannot be sent",
                         [weak, key = recording.key, why = std::move(why)] {
                             if (auto s = weak.lock()) finish(*s, key, {false, why});
                         });
    };
    if (recording.data.empty()) {
        fail_soon("запись пуста");
        return;
    }
    auto bytes = codec::decode_base64(recording.data);
    if (!bytes) {
        fail_soon("запись повреждена (не base64)");
        return;
    }
    auto job = std::make_shared<Job>();
    job->key = recording.key;
    job->model = api.model;
    job->file.assign(bytes->begin(), bytes->end());
    std::tie(job->file_name, job->media_type) = recording_file(recording.format);
    job->endpoints = endpoints(*state, api);
    attempt(state, job);
}

void Transcriber::attempt(const std::shared_ptr<State>& state, const std::shared_ptr<Job>& job) {
    const Endpoint& endpoint = job->endpoints[job->next];
    std::vector<FormPart> parts{{"file", job->file, job->file_name, job->media_type}};
    if (!endpoint.inference) parts.push_back({"model", job->model, {}, {}});
    parts.push_back({"response_format", "json", {}, {}});
    Form form = multipart_form(parts, new_boundary());
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint.url;
    request.content_type = std::move(form.content_type);
    request.body = std::move(form.body);
    request.peer = endpoint.peer;
    authorize(request, endpoint.api_key);
    std::weak_ptr<State> weak = state;
    std::vector<std::string> keys = configured_keys(state->settings);
    if (!endpoint.api_key.empty()) keys.push_back(endpoint.api_key);
    // A server that never answers must not hold the recording's waiters for ever.
    state->jobs.add([&](std::uint64_t id) {
        return fetch(
            state->http, state->loop, std::move(request), max_transcript_body, state->settings.first_byte,
            [weak, id, job, keys = std::move(keys)](Fetched answer) {
                auto s = weak.lock();
                if (!s) return;
                s->jobs.finished(id);
                if (answer.bad_url)
                    return finish(*s, job->key, {false, "адрес сервера распознавания не читается"});
                const Endpoint& tried = job->endpoints[job->next];
                const bool further = job->next + 1 < job->endpoints.size();
                // The chat's server without the endpoint, and nothing else to try, is no speech server
                // either.
                const bool borrowed = s->settings.transcription.url.empty();
                if (no_endpoint(answer, tried.local_guess) && (further || tried.local_guess || borrowed)) {
                    if (further) {
                        ++job->next;
                        return attempt(s, job);
                    }
                    return finish(*s, job->key, {false, std::string(no_speech_server)});
                }
                Transcript result = transcript_of(answer, keys);
                if (result.ok && tried.local_guess) {
                    log_line("transcribing on the local server " + tried.url);
                    s->local = tried;
                }
                finish(*s, job->key, result);
            });
    });
}

void Transcriber::finish(State& state, const ContentKey& key, const Transcript& result) {
    // Only successes are kept: a failure may pass (a network error), and the next question tries again.
    if (result.ok) state.done.put(key, result.text);
    auto it = state.waiting.find(map_key(key));
    if (it == state.waiting.end()) return;
    auto waiters = std::move(it->second);
    state.waiting.erase(it);
    // A waiter may end the transcriber: the waiters are this frame's own by now.
    for (auto& w : waiters) w(result);
}

}  // namespace kiru::gateway
