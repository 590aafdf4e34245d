#pragma once
// From Kiru's chat to the request an OpenAI-compatible server takes. Kiru sends `{"locale", "messages",
// "persona"}`, each message's `content` a string or an array of `input_audio`, `image_url` and `text` parts;
// the server gets a system prompt first, then the messages with every voice recording replaced by its
// transcript and only the newest screenshots, scaled to what vision models look at. Pure functions apart
// from the image cache; any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "gateway/pictures/image_scale.hpp"

namespace kiru::gateway {

struct ChatOptions {
    int max_images = 4;      // only the newest this many images travel; older ones become a note
    int max_image_side = 0;  // a cap on the long side on top of the model's size rule; 0: the rule alone
    PictureFormat image_format = PictureFormat::jpeg;
    // The model's name, which picks the size rule (image_profile); empty: the general rule. Learnt before the
    // chat is read, so the work never waits for it.
    std::string model = {};
};

// A voice recording to be transcribed: base64 of the file (in the chat's document; empty when the chat
// holds none, which no server can transcribe), its format ("webm", "m4a", …) and its key.
struct Recording {
    ContentKey key;
    std::string_view data;
    std::string format;
};

struct ChatPart {
    enum class Kind {
        text,   // text: the text
        image,  // text: the image's URL, scaled when it needed to be
        audio,  // recording: index into PreparedChat::recordings
        note,   // text: what stands for something left out
        raw,    // text: a part of a kind this gateway does not know, as compact JSON, passed on as it came
    };
    Kind kind = Kind::text;
    std::size_t recording = 0;

    // The part's text: where it lies in the chat's document, or made here (a note, a scaled image).
    std::string_view text() const { return own_ ? std::string_view(owned_) : view_; }
    void refer(std::string_view text) {
        view_ = text;
        own_ = false;
        owned_.clear();
    }
    void own(std::string text) {
        owned_ = std::move(text);
        own_ = true;
    }

  private:
    std::string_view view_;
    std::string owned_;
    bool own_ = false;
};

inline ChatPart make_text_part(std::string text) {
    ChatPart p;
    p.own(std::move(text));
    return p;
}

struct ChatMessage {
    std::string role;
    bool plain = false;  // `content` was a string: parts holds one text part
    std::vector<ChatPart> parts;
};

struct PreparedChat {
    // The parsed chat, which the parts' texts point into: a 50 MB chat is never copied string by string.
    std::shared_ptr<void> document;
    std::string locale;
    std::string persona;
    std::vector<ChatMessage> messages;
    std::vector<Recording> recordings;
    std::size_t images_in = 0;      // images in the chat
    std::size_t images_sent = 0;    // of those, sent
    std::size_t images_scaled = 0;  // of those, made smaller
};

// Reads Kiru's payload and lets go of it once parsed. `text` should have simdjson's padding free after its
// end (capacity), so it is read in place. Images are scaled here (the slow part: run it off the main loop);
// `images` keeps scaled results so the next question of the same chat costs nothing. The error text says
// what is wrong with the payload. Once `stop` is requested (the client has gone) the work ends early with an
// error nobody reads.
Result<PreparedChat> prepare_chat(std::string text, const ChatOptions& options, TextCache* images,
                                  std::stop_token stop = {});

// The system prompt: the built-in job-interview prompt for persona "kiru", a neutral one otherwise, both
// asking for answers in the locale's language; `override` replaces the built-in text.
std::string system_prompt(const std::string& persona, const std::string& locale,
                          const std::optional<std::string>& override_text);

// A recording's failure when no place at all transcribes (rather than one that failed to).
inline constexpr std::string_view no_speech_server = "нет сервера распознавания речи";

// One recording's transcript, or why it has none.
struct Transcript {
    bool ok = false;
    std::string text;  // the transcript, or the failure's description
};

// The index of the last message, when it has a recording whose transcript failed: such a question cannot
// be answered as asked. A WAV or MP3 recording that no speech server could transcribe is no failure: it goes
// to the model as audio, which models with audio input read (Kiru's listening sends WAV).
std::optional<std::size_t> failed_newest_recording(const PreparedChat& chat,
                                                   const std::vector<Transcript>& transcripts);

// The body of `POST …/chat/completions`: {"messages": [system, …], "model", "stream": true}. `transcripts`
// has one entry per recording; a failed one leaves a note, or goes as its audio (above). Array contents that
// end up holding only text are sent as one string, which servers without vision take as well.
std::string write_upstream_request(const PreparedChat& chat, const std::string& model,
                                   const std::string& system, const std::vector<Transcript>& transcripts);

// The prefix the model sees before a transcript, so it knows the text was spoken.
inline constexpr std::string_view transcript_prefix = "🎤 ";

}  // namespace kiru::gateway
