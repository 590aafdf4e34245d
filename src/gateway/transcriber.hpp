#pragma once
// Voice recordings to text through an OpenAI-compatible `POST …/audio/transcriptions`. Chat models take
// neither webm nor m4a, so every recording travels as its transcript. The page resends the whole chat on
// every question; each recording is transcribed once per gateway run and kept. Main loop only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "gateway/chat_request.hpp"
#include "gateway/settings.hpp"
#include "gateway/upstream.hpp"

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
    static void start(const std::shared_ptr<State>& state, const Recording& recording, const Api& api);
    static void finish(State& state, const ContentKey& key, const Transcript& result);

    std::shared_ptr<State> state_;
};

// The file name and media type a transcription server expects for a recording's format.
std::pair<std::string, std::string> recording_file(const std::string& format);

}  // namespace kiru::gateway
