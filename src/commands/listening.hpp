#pragma once
// Listening: what the computer plays (the interviewer's voice, in a call), cut into speech turns as they end,
// each sent to the AI service's transcription (`POST …/api/transcribe`) and shown to the page. The audio is
// kept in memory only, the last two minutes of it in a ring, and dropped when listening stops.
//
// Events to the page, all from the UI thread:
//   "listen-state" {"listening": bool, "output": <the output heard, or null>, "error": <why it stopped, or
//   null>} "listen-level" {"level": 0..1}: the loudness now, only when it has changed "listen-turn"  {"id":
//   n, "seconds": s, "text": <transcript>} once a turn is transcribed, or
//                  {"id": n, "seconds": s, "error": <why not>} — with "audio" (the turn as base64 WAV) where
//                  the service has no speech server at all ("unavailable": true), so that it can travel to
//                  the model as audio instead.
// UI thread only, apart from what the capture's and the HTTP client's threads hand back through Shell::post.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/audio_capture.hpp"
#include "platform/http.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

class Listening {
  public:
    static constexpr std::string_view command = "set_listening";
    static constexpr std::size_t ring_seconds = 120;

    // `capture` may be null (no audio backend): listening then says so and stays off.
    Listening(platform::Shell& shell, platform::AudioCapture* capture,
              std::shared_ptr<platform::HttpClient> http, std::string endpoint);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    void set(bool on);
    void toggle() { set(!on_); }
    bool on() const { return on_; }
    // Called whenever listening starts or stops (the tray's tooltip follows it).
    void on_change(std::function<void(bool)> changed) { changed_ = std::move(changed); }

  private:
    struct Session;
    void stopped(const std::string& error);
    void transcribe(std::uint64_t id, double seconds, std::string wav_base64);

    platform::Shell& shell_;
    platform::AudioCapture* capture_;
    std::shared_ptr<platform::HttpClient> http_;
    std::string endpoint_;
    std::function<void(bool)> changed_;
    bool on_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t next_turn_ = 1;
    std::shared_ptr<Session> session_;
    // What callbacks on other threads hold to find out whether this is still there.
    std::shared_ptr<Listening*> self_;
};

// The answer of the transcription endpoint as a "listen-turn" event's fields. Pure.
nlohmann::json turn_outcome(const platform::HttpOutcome& outcome);

}  // namespace kiru::commands
