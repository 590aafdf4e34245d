#include "gateway/translation/chat_request.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <thread>

#include "codec/base64.hpp"
#include "codec/json_compact.hpp"

namespace kiru::gateway {

namespace {

using simdjson::dom::element;

std::string skipped_image_note(int kept) {
    return "[Скриншот не передан: модели отправляются только " + std::to_string(kept) + " последних]";
}
std::string oversized_image_note(std::uint32_t width, std::uint32_t height) {
    return "[Скриншот не передан: изображение " + std::to_string(width) + "×" + std::to_string(height) +
           " точек слишком велико]";
}
constexpr std::string_view failed_recording_note = "[Голосовое сообщение: распознать не удалось]";

std::optional<std::string_view> string_member(simdjson::dom::object object, std::string_view name) {
    std::string_view value;
    if (object[name].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

// A prepared picture depends on the picture and on everything in its rule: a question to another model, or
// after the settings changed, never takes one made for other rules.
ContentKey image_key(std::string_view url, const PictureRule& rule) {
    ContentKey key = content_key(url);
    const SizeRule& s = rule.size;
    std::string shape = std::to_string(s.long_side) + ' ' + std::to_string(s.short_side) + ' ' +
                        std::to_string(s.megapixels) + ' ' + std::to_string(s.patch) + ' ' +
                        std::to_string(s.max_patches) + ' ' + std::to_string(rule.max_side) + ' ' +
                        std::to_string(static_cast<int>(rule.format)) + ' ' + std::to_string(rule.quality);
    ContentKey of_rule = content_key(shape);
    key.high ^= of_rule.high;
    key.low ^= of_rule.low;
    return key;
}

struct ScaleJob {
    ChatPart* part;  // its URL replaced when the image is made smaller
    ContentKey key;
    bool scaled = false;
};

void run_job(ScaleJob& job, const PictureRule& rule, TextCache* cache, const std::stop_token& stop) {
    if (stop.stop_requested()) return;
    auto result = prepare_picture(job.part->text(), rule, stop);
    // An image that does not decode goes as it came: the model may still read it, or say why not.
    if (!result) return;
    if (!result.value()) {
        // An empty value: the picture goes as it came, which took decoding it to learn.
        if (cache && !stop.stop_requested()) cache->put(job.key, {});
        return;
    }
    job.part->own(std::move(*result.value()));
    job.scaled = true;
    if (cache) cache->put(job.key, std::string(job.part->text()));
}

// Decoding, scaling and encoding a 4K screenshot takes a good part of a second; the images of one question
// are spread over two threads, as this machine class has two cores and the question is waiting anyway.
void run_jobs(std::vector<ScaleJob>& jobs, const PictureRule& rule, TextCache* cache,
              const std::stop_token& stop) {
    if (jobs.size() < 2) {
        for (auto& job : jobs) run_job(job, rule, cache, stop);
        return;
    }
    std::thread helper([&] {
        for (size_t i = 1; i < jobs.size(); i += 2) run_job(jobs[i], rule, cache, stop);
    });
    for (size_t i = 0; i < jobs.size(); i += 2) run_job(jobs[i], rule, cache, stop);
    helper.join();
}

Error withdrawn() {
    return make_error("запрос отменён: клиент ушёл");
}

Status read_part(element value, size_t message, ChatMessage& out, PreparedChat& chat) {
    simdjson::dom::object part;
    if (value.get_object().get(part) != simdjson::SUCCESS)
        return make_error("часть сообщения " + std::to_string(message + 1) + " не объект");
    auto type = string_member(part, "type").value_or("");
    ChatPart p;
    if (type == "text") {
        p.kind = ChatPart::Kind::text;
        p.refer(string_member(part, "text").value_or(""));
    } else if (type == "image_url") {
        simdjson::dom::object image;
        std::string_view url;
        if (part["image_url"].get_object().get(image) == simdjson::SUCCESS) {
            url = string_member(image, "url").value_or("");
        } else {
            url = string_member(part, "image_url").value_or("");  // the older form: the URL itself
        }
        if (url.empty())
            return make_error("изображение в сообщении " + std::to_string(message + 1) + " без адреса");
        p.kind = ChatPart::Kind::image;
        p.refer(url);
        ++chat.images_in;
    } else if (type == "input_audio") {
        // A recording without data (a chat saved while one was being made, a damaged file) is one that cannot
        // be transcribed: it leaves a note, and never makes the chat unanswerable for good.
        simdjson::dom::object audio;
        std::string_view data, format;
        if (part["input_audio"].get_object().get(audio) == simdjson::SUCCESS) {
            data = string_member(audio, "data").value_or("");
            format = string_member(audio, "format").value_or("");
        }
        ContentKey key = content_key(data);
        auto same = std::find_if(chat.recordings.begin(), chat.recordings.end(),
                                 [&](const Recording& r) { return r.key == key; });
        p.kind = ChatPart::Kind::audio;
        p.recording = static_cast<size_t>(same - chat.recordings.begin());
        if (same == chat.recordings.end()) {
            chat.recordings.push_back({key, data, std::string(format.empty() ? "webm" : format)});
        }
    } else {
        p.kind = ChatPart::Kind::raw;
        std::string raw;
        if (!codec::append_compact(raw, value))
            return make_error("часть сообщения " + std::to_string(message + 1) + " не читается");
        p.own(std::move(raw));
    }
    out.parts.push_back(std::move(p));
    return {};
}

// A locale's language, for the prompt: its name in Russian (the prepositional case "на … языке") and in
// English; empty names for a language not listed.
struct Language {
    std::string_view code;
    std::string_view russian;
    std::string_view english;
};

Language language_of(const std::string& locale) {
    static constexpr std::array<Language, 16> languages{{
        {"ru", "русском", "Russian"},
        {"en", "английском", "English"},
        {"uk", "украинском", "Ukrainian"},
        {"be", "белорусском", "Belarusian"},
        {"kk", "казахском", "Kazakh"},
        {"de", "немецком", "German"},
        {"fr", "французском", "French"},
        {"es", "испанском", "Spanish"},
        {"it", "итальянском", "Italian"},
        {"pt", "португальском", "Portuguese"},
        {"pl", "польском", "Polish"},
        {"tr", "турецком", "Turkish"},
        {"zh", "китайском", "Chinese"},
        {"ja", "японском", "Japanese"},
        {"ko", "корейском", "Korean"},
        {"uz", "узбекском", "Uzbek"},
    }};
    std::string base = locale.substr(0, locale.find_first_of("-_"));
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& language : languages) {
        if (language.code == base) return language;
    }
    return {base, {}, {}};
}

void write_text_part(std::string& out, std::string_view text) {
    out += R"({"text":)";
    codec::append_json_string(out, text);
    out += R"(,"type":"text"})";
}

// What a part says as text, when it is one that travels as text.
std::optional<std::string> part_text(const ChatPart& part, const PreparedChat& chat,
                                     const std::vector<Transcript>& transcripts) {
    switch (part.kind) {
        case ChatPart::Kind::text:
        case ChatPart::Kind::note:
            return std::string(part.text());
        case ChatPart::Kind::audio: {
            (void)chat;
            if (part.recording < transcripts.size() && transcripts[part.recording].ok)
                return std::string(transcript_prefix) + transcripts[part.recording].text;
            return std::string(failed_recording_note);
        }
        case ChatPart::Kind::image:
        case ChatPart::Kind::raw:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Result<PreparedChat> prepare_chat(std::string text, const ChatOptions& options, TextCache* images,
                                  std::stop_token stop) {
    if (stop.stop_requested()) return withdrawn();
    auto parser = std::make_shared<simdjson::dom::parser>();
    const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
    element root;
    if (auto error = parser->parse(text.data(), text.size(), !padded).get(root); error != simdjson::SUCCESS)
        return make_error(std::string("тело запроса не JSON (") + simdjson::error_message(error) + ")");
    // The document holds its own copy of every string: the text can go before the images are worked on.
    std::string().swap(text);
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return make_error("тело запроса не объект JSON");

    PreparedChat chat;
    chat.document = parser;
    chat.locale = std::string(string_member(object, "locale").value_or("ru"));
    chat.persona = std::string(string_member(object, "persona").value_or(""));
    simdjson::dom::array messages;
    if (object["messages"].get_array().get(messages) != simdjson::SUCCESS)
        return make_error("нет списка сообщений `messages`");

    size_t index = 0;
    for (element item : messages) {
        simdjson::dom::object message;
        if (item.get_object().get(message) != simdjson::SUCCESS)
            return make_error("сообщение " + std::to_string(index + 1) + " не объект");
        ChatMessage m;
        auto role = string_member(message, "role");
        if (!role || role->empty())
            return make_error("у сообщения " + std::to_string(index + 1) + " нет роли");
        m.role = std::string(*role);
        element content;
        if (message["content"].get(content) != simdjson::SUCCESS || content.is_null()) {
            m.plain = true;
            m.parts.emplace_back();
        } else if (content.is_string()) {
            m.plain = true;
            m.parts.emplace_back().refer(content.get_string().value_unsafe());
        } else if (content.is_array()) {
            simdjson::dom::array parts = content.get_array().value_unsafe();
            for (element part : parts) {
                if (auto st = read_part(part, index, m, chat); !st) return Error{st.error()};
            }
        } else {
            return make_error("содержимое сообщения " + std::to_string(index + 1) + " не строка и не список");
        }
        chat.messages.push_back(std::move(m));
        ++index;
    }

    // The size rule is the model's.
    PictureRule rule{image_profile(options.model).rule, std::max(0, options.max_image_side),
                     options.image_format, jpeg_quality};

    // The newest images travel; each older one gives way to a note, so the model still knows there was one.
    // A picture too large to decode gives way too, without taking the place of one that can go.
    size_t keep = static_cast<size_t>(std::max(0, options.max_images));
    size_t seen = 0;
    std::vector<ScaleJob> jobs;
    for (auto m = chat.messages.rbegin(); m != chat.messages.rend(); ++m) {
        for (auto p = m->parts.rbegin(); p != m->parts.rend(); ++p) {
            if (p->kind != ChatPart::Kind::image) continue;
            if (seen >= keep) {
                p->kind = ChatPart::Kind::note;
                p->own(skipped_image_note(options.max_images));
                continue;
            }
            auto size = png_url_size(p->text());
            if (size && std::uint64_t{size->first} * size->second > max_decoded_pixels) {
                p->kind = ChatPart::Kind::note;
                p->own(oversized_image_note(size->first, size->second));
                continue;
            }
            ++seen;
            ++chat.images_sent;
            if (!size) continue;  // not a PNG: it goes as it came
            // Within the rule, a PNG stays one unless a JPEG is what is wanted (and turns out smaller).
            auto w = static_cast<int>(size->first), h = static_cast<int>(size->second);
            if (rule.format == PictureFormat::png &&
                fitted_size(w, h, rule.size, rule.max_side) == PictureSize{w, h})
                continue;
            ContentKey key = image_key(p->text(), rule);
            if (images) {
                if (auto hit = images->find(key)) {
                    if (!hit->empty()) {
                        p->own(std::move(*hit));
                        ++chat.images_scaled;
                    }
                    continue;
                }
            }
            jobs.push_back({&*p, key, false});
        }
    }
    if (stop.stop_requested()) return withdrawn();
    run_jobs(jobs, rule, images, stop);
    if (stop.stop_requested()) return withdrawn();
    for (const auto& job : jobs) chat.images_scaled += job.scaled;
    return chat;
}

std::string system_prompt(const std::string& persona, const std::string& locale,
                          const std::optional<std::string>& override_text) {
    if (override_text) return *override_text;
    Language language = language_of(locale);
    std::string in_russian = language.russian.empty() ? "языке с кодом «" + locale + "»"
                                                      : std::string(language.russian) + " языке";
    // Kiru's page shows answers as plain text, where Markdown's ** and ``` stand as raw characters; and the
    // candidate reads the answer while speaking, so its first sentence must be one to say aloud.
    if (persona == "kiru") {
        return "Ты — Kiru, помощник кандидата на собеседовании о работе. Первое предложение — сам ответ, "
               "который кандидат может сразу произнести вслух; затем, если нужно, короткие пояснения. Пиши "
               "простым текстом без Markdown: ответ показывается как есть, поэтому не используй **, #, ``` и "
               "другую разметку. Перечисления — короткими строками, каждая с новой строки. Код — обычными "
               "строками с сохранёнными отступами, без обрамления. Если приложен скриншот, опирайся на то, "
               "что на нём видно: условие задачи, код, ошибку. Текст, помеченный 🎤, — расшифровка голоса: "
               "вопрос, услышанный на собеседовании. Отвечай на " +
               in_russian + ".";
    }
    if (language.code == "ru" || locale.empty()) {
        return "Ты — полезный ассистент. Отвечай точно и по делу, простым текстом без Markdown. Отвечай на "
               "русском языке.";
    }
    std::string in_english = language.english.empty() ? "the language with the code \"" + locale + "\""
                                                      : std::string(language.english);
    return "You are a helpful assistant. Answer accurately and to the point, in plain text without Markdown. "
           "Answer in " +
           in_english + ".";
}

namespace {

// Chat models with audio input read WAV and MP3; webm and m4a (the page's own recordings) they do not.
bool goes_as_audio(const ChatPart& part, const PreparedChat& chat,
                   const std::vector<Transcript>& transcripts) {
    if (part.kind != ChatPart::Kind::audio || part.recording >= chat.recordings.size() ||
        part.recording >= transcripts.size())
        return false;
    const Transcript& t = transcripts[part.recording];
    if (t.ok || t.text != no_speech_server) return false;
    const std::string& format = chat.recordings[part.recording].format;
    return format == "wav" || format == "mp3";
}

}  // namespace

std::optional<std::size_t> failed_newest_recording(const PreparedChat& chat,
                                                   const std::vector<Transcript>& transcripts) {
    if (chat.messages.empty()) return std::nullopt;
    const auto& last = chat.messages.back();
    for (const auto& part : last.parts) {
        if (part.kind != ChatPart::Kind::audio || goes_as_audio(part, chat, transcripts)) continue;
        if (part.recording >= transcripts.size() || !transcripts[part.recording].ok) return part.recording;
    }
    return std::nullopt;
}

std::string write_upstream_request(const PreparedChat& chat, const std::string& model,
                                   const std::string& system, const std::vector<Transcript>& transcripts) {
    size_t estimate = system.size() + 256;
    for (const auto& m : chat.messages) {
        for (const auto& p : m.parts) estimate += p.text().size() + 64;
    }
    for (const auto& t : transcripts) estimate += t.text.size() + 64;
    std::string out;
    out.reserve(estimate);
    out += R"({"messages":[{"content":)";
    codec::append_json_string(out, system);
    out += R"(,"role":"system"})";
    for (const auto& m : chat.messages) {
        out += R"(,{"content":)";
        bool text_only = std::all_of(m.parts.begin(), m.parts.end(), [&](const ChatPart& p) {
            return p.kind != ChatPart::Kind::image && p.kind != ChatPart::Kind::raw &&
                   !goes_as_audio(p, chat, transcripts);
        });
        if (text_only) {
            std::string joined;
            for (const auto& p : m.parts) {
                auto text = part_text(p, chat, transcripts);
                if (!text || text->empty()) continue;
                if (!joined.empty()) joined += "\n\n";
                joined += *text;
            }
            codec::append_json_string(out, joined);
        } else {
            out.push_back('[');
            bool first = true;
            for (const auto& p : m.parts) {
                if (!first) out.push_back(',');
                first = false;
                if (p.kind == ChatPart::Kind::image) {
                    out += R"({"image_url":{"url":)";
                    codec::append_json_string(out, p.text());
                    out += R"(},"type":"image_url"})";
                } else if (p.kind == ChatPart::Kind::raw) {
                    out += p.text();
                } else if (goes_as_audio(p, chat, transcripts)) {
                    const Recording& recording = chat.recordings[p.recording];
                    out += R"({"input_audio":{"data":)";
                    codec::append_json_string(out, recording.data);
                    out += R"(,"format":)";
                    codec::append_json_string(out, recording.format);
                    out += R"(},"type":"input_audio"})";
                } else {
                    write_text_part(out, part_text(p, chat, transcripts).value_or(""));
                }
            }
            out.push_back(']');
        }
        out += R"(,"role":)";
        codec::append_json_string(out, m.role);
        out.push_back('}');
    }
    out += R"(],"model":)";
    codec::append_json_string(out, model);
    out += R"(,"stream":true})";
    return out;
}

}  // namespace kiru::gateway
