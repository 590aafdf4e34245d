#pragma once
// Voice recordings to text through an OpenAI-compatible `POST …/audio/transcriptions`, or, where the chat's
// server has none (Ollama, most local chat servers), a local speech server: whisper.cpp's (`/inference`) or
// an OpenAI-compatible one. Chat models take neither webm nor m4a, so every recording travels as its
// transcript. The page resends the whole chat on every question; each recording is transcribed once per
// gateway run and kept. Main loop only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "gateway/chat_request.hpp"
#include "gateway/settings.hpp"
#include "gateway/upstream.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

class Transcriber {
  public:
    using Done = std::function<void(std::vector<Transcript>)>;

    Transcriber(const Settings& settings, const Sessions& sessions);
    // Cancels every transcription still running (closing its connection); the `done` callbacks still
    // waiting are never called.
    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // One transcript per recording, in order, from the cache or the server; recordings not yet known are
    // sent at once, side by side. `upstream` is the chat's server, whose url and key serve when no
    // transcription server of its own is set. `done` is called on the main loop, never from inside.
    void transcribe(const std::vector<Recording>& recordings, const Api& upstream, Done done);

    // The server and model recordings go to, for a chat served by `upstream`.
    Api api_for(const Api& upstream) const;

  private:
    // What the requests in flight come back to; it goes with the transcriber, and they find it gone.
    struct State;
    struct Endpoint;
    // One recording on its way through the places that may transcribe it, in order.
    struct Job {
        ContentKey key;
        std::string model, file_name, media_type;
        glib::BytesPtr file;
        std::vector<Endpoint> endpoints;
        std::size_t next = 0;
    };
    // The chat's server, then (without a transcription server set, and only after a chat server found on a
    // local port or with [transcription] local_ports in the file) the local ports, each as an
    // OpenAI-compatible server and as whisper.cpp's; only the one that transcribed once it has.
    static std::vector<Endpoint> endpoints(const State& state, const Api& api);
    static void start(const std::shared_ptr<State>& state, const Recording& recording, const Api& api);
    static void attempt(const std::shared_ptr<State>& state, const std::shared_ptr<Job>& job);
    static void finish(State& state, const ContentKey& key, const Transcript& result);

    std::shared_ptr<State> state_;
};

// The file name and media type a transcription server expects for a recording's format.
std::pair<std::string, std::string> recording_file(const std::string& format);

}  // namespace kiru::gateway
