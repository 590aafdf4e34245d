#include "gateway/transcriber.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "gateway/upstream.hpp"
#include "gateway/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

std::pair<std::uint64_t, std::uint64_t> map_key(const ContentKey& key) {
    return {key.high, key.low};
}

using MultipartPtr = Handle<SoupMultipart, soup_multipart_free>;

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

Transcriber::Transcriber(const Settings& settings, const Sessions& sessions)
    : settings_(settings), sessions_(sessions) {}

Api Transcriber::api_for(const Api& upstream) const {
    Api api = settings_.transcription;
    if (api.url.empty()) {
        api.url = upstream.url;
        if (!settings_.transcription_own_key) api.api_key = upstream.api_key;
    } else if (!settings_.transcription_own_key && url_host(api.url) == url_host(upstream.url)) {
        // The upstream's key goes only to the upstream's host: a transcription server elsewhere needs a key
        // of its own, or none.
        api.api_key = upstream.api_key;
    }
    return api;
}

struct Transcriber::Job {
    Transcriber* self;
    ContentKey key;
    glib::ObjectPtr<SoupMessage> message;
    // A server that never answers must not hold the recording's waiters for ever.
    glib::ObjectPtr<GCancellable> cancel{g_cancellable_new()};
    guint timer = 0;
};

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
        if (auto known = done_.find(recordings[i].key)) {
            gather->results[i] = {true, std::move(*known)};
            arrive();
            continue;
        }
        auto& waiters = waiting_[map_key(recordings[i].key)];
        bool first = waiters.empty();
        waiters.push_back([gather, i, arrive](const Transcript& t) {
            gather->results[i] = t;
            arrive();
        });
        if (first) start(recordings[i], api);
    }
    later(arrive);
}

void Transcriber::start(const Recording& recording, const Api& api) {
    auto bytes = codec::decode_base64(recording.data);
    if (!bytes) {
        later([this, key = recording.key] { finish(key, {false, "запись повреждена (не base64)"}); });
        return;
    }
    auto [file_name, media_type] = recording_file(recording.format);
    glib::BytesPtr file = glib::bytes_holding(std::move(*bytes));
    MultipartPtr form(soup_multipart_new(SOUP_FORM_MIME_TYPE_MULTIPART));
    soup_multipart_append_form_file(form.get(), "file", file_name.c_str(), media_type.c_str(), file.get());
    soup_multipart_append_form_string(form.get(), "model", api.model.c_str());
    soup_multipart_append_form_string(form.get(), "response_format", "json");

    std::string url = api.url;
    while (url.ends_with('/')) url.pop_back();
    url += "/audio/transcriptions";
    auto job = std::make_unique<Job>(Job{this, recording.key, {}});
    job->message.reset(soup_message_new_from_multipart(url.c_str(), form.get()));
    if (!job->message) {
        finish(recording.key, {false, "адрес сервера распознавания не читается"});
        return;
    }
    authorize(job->message.get(), api.api_key);
    SoupMessage* message = job->message.get();
    GCancellable* cancel = job->cancel.get();
    job->timer = g_timeout_add(
        static_cast<guint>(settings_.first_byte.count()),
        [](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            job->timer = 0;
            g_cancellable_cancel(job->cancel.get());
            return G_SOURCE_REMOVE;
        },
        job.get());
    soup_session_send_and_read_async(
        sessions_.for_url(url), message, G_PRIORITY_DEFAULT, cancel,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto job = glib::reclaim<Job>(p);
            if (job->timer) g_source_remove(job->timer);
            GError* raw = nullptr;
            glib::BytesPtr body(soup_session_send_and_read_finish(SOUP_SESSION(source), result, &raw));
            glib::ErrorPtr error(raw);
            if (!body) {
                bool late = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
                job->self->finish(job->key, {false, late ? "сервер распознавания не ответил вовремя"
                                                         : describe_error(error.get())});
                return;
            }
            gsize size = 0;
            const char* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
            std::string_view text(data, size);
            auto status = soup_message_get_status(job->message.get());
            if (status < 200 || status >= 300) {
                std::string message = upstream_message(text);
                job->self->finish(job->key, {false, "сервер ответил " + std::to_string(status) +
                                                        (message.empty() ? "" : ": " + message)});
                return;
            }
            auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
            if (value.is_object()) {
                auto t = value.find("text");
                if (t != value.end() && t->is_string()) {
                    job->self->finish(job->key, {true, t->get<std::string>()});
                    return;
                }
            }
            job->self->finish(job->key, {false, "сервер распознавания дал ответ без текста"});
        },
        glib::box(std::move(job)));
}

void Transcriber::finish(const ContentKey& key, Transcript result) {
    // Only successes are kept: a failure may pass (a network error), and the next question tries again.
    if (result.ok) done_.put(key, result.text);
    auto it = waiting_.find(map_key(key));
    if (it == waiting_.end()) return;
    auto waiters = std::move(it->second);
    waiting_.erase(it);
    for (auto& w : waiters) w(result);
}

}  // namespace kiru::gateway
