/*
 * Takes a recording posted as JSON and answers with its text, or with an error as JSON. The
 * message passes through three steps in order: transcription_refusal judges the headers,
 * admit_transcription hangs a buffer on the message before its body arrives, and
 * serve_transcription parses the whole buffer and starts the work. The message is then paused
 * while the model side resolves its upstream and transcribes, and a shared finish step sends the
 * answer and resumes it. A file-wide count limits how many transcriptions run at once.
 */
#include "gateway/transport/transcription_route.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/pictures/image_scale.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gateway {

namespace {

constexpr const char* body_key = "kiru-transcription-body";
// Neither locked nor atomic, so serve_transcription and its callbacks have to run on the one loop
// thread. Raised once a job is accepted and lowered in finish.
int in_flight = 0;

// Owned by the message under body_key and deleted with it, so the chunk handler's raw pointer
// stays valid as long as the message does.
struct Body {
    std::string bytes;
    bool too_large = false;
};

void answer(SoupServerMessage* msg, int status, const nlohmann::json& value) {
    std::string text = value.dump();
    soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
    // The text is a local string, so libsoup has to take its own copy.
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

void refuse(SoupServerMessage* msg, int status, const std::string& why) {
    // An error of the body's own making (not JSON, no recording) is said as JSON, as every answer here is.
    answer(msg, status, nlohmann::json{{"error", why}});
}

}  // namespace

// An empty result means the request may go on; otherwise the pair is the status and the text to
// refuse with.
std::optional<std::pair<int, std::string>> transcription_refusal(SoupServerMessage* msg) {
    if (std::string_view(soup_server_message_get_method(msg)) != "POST")
        return std::pair{405, std::string("Шлюз принимает на /api/transcribe только POST")};
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    // libsoup gives the type without its parameters, so "application/json; charset=utf-8" passes
    // too.
    if (!type || g_ascii_strcasecmp(type, "application/json") != 0)
        return std::pair{403, std::string("Запрос отклонён: тело запроса должно быть application/json")};
    // Only a declared length can be judged here. A chunked body has none and is stopped by the
    // count in admit_transcription.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > max_transcription_body)
        return std::pair{413, std::string("Запись слишком длинная")};
    return std::nullopt;
}

void admit_transcription(SoupServerMessage* msg) {
    auto* body = new Body;
    g_object_set_data_full(G_OBJECT(msg), body_key, body, [](gpointer p) { delete static_cast<Body*>(p); });
    g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer p) {
                         auto* body = static_cast<Body*>(p);
                         gsize size = 0;
                         const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                         // Past the cap nothing more is kept; the answer says so once the body has ended.
                         if (body->too_large || body->bytes.size() + size > max_transcription_body) {
                             // Stays set for the rest of the body: the buffer is empty again, and
                             // without the flag a later small chunk would be kept as if it were
                             // the start of a recording.
                             body->too_large = true;
                             body->bytes.clear();
                             body->bytes.shrink_to_fit();
                             return;
                         }
                         body->bytes.append(data, size);
                     }),
                     body);
}

void serve_transcription(SoupServerMessage* msg, std::shared_ptr<ModelSide> side) {
    auto* body = static_cast<Body*>(g_object_get_data(G_OBJECT(msg), body_key));
    if (!body) return refuse(msg, 500, "Шлюз не получил запись");
    if (body->too_large) return refuse(msg, 413, "Запись слишком длинная");
    // Broken JSON gives a discarded value instead of an exception; it is not an object, so it ends
    // in the 400 below.
    auto value = nlohmann::json::parse(body->bytes, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json* audio = nullptr;
    if (value.is_object() && value.contains("audio") && value["audio"].is_object()) audio = &value["audio"];
    if (!audio || !audio->contains("data") || !(*audio)["data"].is_string())
        return refuse(msg, 400, "Запрос без записи");
    // Returns up to here leave the count alone, as the slot is taken only further down; each
    // return after that has to go through finish.
    if (in_flight >= max_transcriptions) return refuse(msg, 429, "Шлюз уже распознаёт несколько записей");
    struct Job {
        glib::ObjectPtr<SoupServerMessage> msg;
        std::string data;
        std::string format;
        bool gone = false;
        gulong finished = 0, disconnected = 0;
    };
    // Shared by the callbacks, which outlive this call. It copies the strings because audio points
    // into the local value.
    auto job = std::make_shared<Job>();
    job->msg = glib::retain(msg);
    job->data = (*audio)["data"].get<std::string>();
    job->format = audio->contains("format") && (*audio)["format"].is_string()
                      ? (*audio)["format"].get<std::string>()
                      : "wav";
    body->bytes.clear();
    body->bytes.shrink_to_fit();
    // A client that went is answered no more; what it asked is finished and thrown away.
    auto gone = +[](SoupServerMessage*, gpointer p) { static_cast<Job*>(p)->gone = true; };
    job->finished = g_signal_connect(msg, "finished", G_CALLBACK(gone), job.get());
    job->disconnected = g_signal_connect(msg, "disconnected", G_CALLBACK(gone), job.get());
    ++in_flight;
    // Without the pause libsoup would send the response as soon as the handler returned, before
    // there is a text.
    soup_server_message_pause(msg);
    auto finish = [job](int status, nlohmann::json value) {
        // Lowered even when the client has gone: its work still ran, so it held its slot until
        // now.
        --in_flight;
        // The handlers hold a bare pointer to the job, so they must come off before the last
        // reference to it goes.
        g_signal_handler_disconnect(job->msg.get(), job->finished);
        g_signal_handler_disconnect(job->msg.get(), job->disconnected);
        if (job->gone) return;
        answer(job->msg.get(), status, value);
        soup_server_message_unpause(job->msg.get());
    };
    side->resolve([job, side, finish](std::variant<Api, Failure> upstream) {
        glib::guarded("a transcription", [&] {
            if (auto* failure = std::get_if<Failure>(&upstream)) {
                return finish(failure->status, nlohmann::json{{"error", failure->text}});
            }
            // Status 0 is never sent: with gone set, finish frees the slot and the handlers and
            // returns before answering.
            if (job->gone) return finish(0, nullptr);
            std::vector<Recording> recordings{{content_key(job->data), job->data, job->format}};
            // The side is held until the answer: settings reloaded meanwhile do not end this transcription
            // unanswered.
            side->transcribe(recordings, std::get<Api>(upstream),
                             [job, finish, side](std::vector<Transcript> t) {
                                 // Let go from the loop, never inside the transcriber's own callback.
                                 glib::run_soon("a transcription's side", [side] {});
                                 glib::guarded("a transcription's answer", [&] {
                                     if (t.size() == 1 && t.front().ok)
                                         return finish(200, nlohmann::json{{"text", t.front().text}});
                                     // An empty result becomes "нет ответа" and a 502; a failed
                                     // transcript carries its reason in text, and only the
                                     // no_speech_server reason turns into a 503 marked
                                     // unavailable.
                                     const std::string why = t.empty() ? "нет ответа" : t.front().text;
                                     nlohmann::json out{{"error", "Голос не распознан: " + why}};
                                     if (why == no_speech_server) {
                                         out["unavailable"] = true;
                                         return finish(503, out);
                                     }
                                     finish(502, out);
                                 });
                             });
        });
    });
}

}  // namespace kiru::gateway
