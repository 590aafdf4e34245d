#include "commands/listening.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/sample_ring.hpp"
#include "audio/speech_turns.hpp"
#include "audio/wav.hpp"
#include "codec/base64.hpp"

namespace kiru::commands {

using nlohmann::json;

// What the capture's thread works on: the ring, the detector, and the turns waiting for a number. Only that
// thread touches it while the capture runs; the UI thread lets it go once the capture has stopped.
struct Listening::Session {
    audio::SampleRing ring{audio::sample_rate * ring_seconds};
    audio::SpeechTurns turns;
    double level_sent = -1;
};

Listening::Listening(platform::Shell& shell, platform::AudioCapture* capture,
                     std::shared_ptr<platform::HttpClient> http, std::string endpoint)
    : shell_(shell),
      capture_(capture),
      http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      self_(std::make_shared<Listening*>(this)) {}

Listening::~Listening() {
    *self_ = nullptr;
    if (capture_) capture_->stop();
}

void Listening::set(bool on) {
    if (on == on_) {
        // Said again, so that a page loaded anew learns where things are.
        (void)shell_.emit("listen-state", json{{"error", nullptr}, {"listening", on_}, {"output", nullptr}});
        return;
    }
    if (!on) return stopped("");
    if (!capture_) {
        (void)shell_.emit("listen-state",
                          json{{"error", "нет записи звука"}, {"listening", false}, {"output", nullptr}});
        return;
    }
    on_ = true;
    const std::uint64_t generation = ++generation_;
    session_ = std::make_shared<Session>();
    if (changed_) changed_(true);
    std::weak_ptr<Listening*> weak = self_;
    platform::Shell& shell = shell_;
    // On the UI thread, for this listening only: one stopped in between is not started again by its events.
    auto back = [weak, generation, &shell](std::function<void(Listening&)> task) {
        shell.post([weak, generation, task = std::move(task)] {
            auto self = weak.lock();
            if (!self || !*self || (*self)->generation_ != generation || !(*self)->on_) return;
            task(**self);
        });
    };
    platform::AudioCapture::Events events;
    std::shared_ptr<Session> session = session_;
    events.samples = [session, back](std::span<const std::int16_t> samples) {
        session->ring.append(samples);
        for (const audio::Turn& turn : session->turns.feed(samples)) {
            auto pcm = session->ring.copy(turn.begin, turn.end);
            if (!pcm || pcm->empty()) continue;
            const double seconds = static_cast<double>(pcm->size()) / audio::sample_rate;
            std::string wav = audio::wav_file(*pcm, audio::sample_rate);
            std::string encoded;
            codec::append_base64(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size(), encoded);
            back([seconds, encoded = std::move(encoded)](Listening& self) mutable {
                self.transcribe(self.next_turn_++, seconds, std::move(encoded));
            });
        }
        // The meter moves only when the loudness does: nothing crosses to the UI thread in a silent room.
        const double level = std::round(session->turns.level() * 20) / 20;
        if (level != session->level_sent) {
            session->level_sent = level;
            back([level](Listening& self) {
                (void)self.shell_.emit("listen-level", json{{"level", level}});
            });
        }
    };
    events.recording = [back](std::string output) {
        back([output = std::move(output)](Listening& self) {
            (void)self.shell_.emit("listen-state",
                                   json{{"error", nullptr}, {"listening", true}, {"output", output}});
        });
    };
    events.failed = [back](std::string reason) {
        back([reason = std::move(reason)](Listening& self) { self.stopped(reason); });
    };
    capture_->start(std::move(events));
}

void Listening::stopped(const std::string& error) {
    if (!on_) return;
    on_ = false;
    ++generation_;
    // The capture's thread has ended once stop() returns: the ring goes with the last hold on it.
    if (capture_) capture_->stop();
    session_.reset();
    if (changed_) changed_(false);
    (void)shell_.emit("listen-state", json{{"error", error.empty() ? json(nullptr) : json(error)},
                                           {"listening", false},
                                           {"output", nullptr}});
}

void Listening::transcribe(std::uint64_t id, double seconds, std::string wav_base64) {
    const double rounded = std::round(seconds * 10) / 10;
    (void)shell_.emit("listen-turn", json{{"id", id}, {"pending", true}, {"seconds", rounded}});
    std::string body = R"({"audio":{"data":")";
    body += wav_base64;
    body += R"(","format":"wav"}})";
    std::weak_ptr<Listening*> weak = self_;
    platform::Shell& shell = shell_;
    http_->post(
        endpoint_, "application/json", std::move(body),
        [weak, &shell, id, rounded, audio = std::move(wav_base64)](platform::HttpOutcome outcome) mutable {
            json event = turn_outcome(outcome);
            event["id"] = id;
            event["seconds"] = rounded;
            if (event.value("unavailable", false)) event["audio"] = std::move(audio);
            shell.post([weak, event = std::move(event)] {
                auto self = weak.lock();
                if (!self || !*self) return;
                // A turn heard before listening stopped is still shown: it was said.
                (void)(*self)->shell_.emit("listen-turn", event);
            });
        });
}

json turn_outcome(const platform::HttpOutcome& outcome) {
    using Stage = platform::HttpOutcome::Stage;
    if (outcome.stage == Stage::request_failed) return {{"error", "Ошибка сети: " + outcome.description}};
    json body = json::parse(outcome.body, nullptr, /*allow_exceptions=*/false);
    if (outcome.stage == Stage::answered && outcome.status == 200) {
        if (body.is_object() && body.contains("text") && body["text"].is_string())
            return {{"text", body["text"]}};
        return {{"error", "сервер распознавания дал ответ без текста"}};
    }
    // A service without the endpoint (not the gateway), or the gateway without any speech server.
    const bool unavailable = outcome.status == 404 || outcome.status == 405 ||
                             (body.is_object() && body.value("unavailable", false) == true);
    std::string why = body.is_object() && body.contains("error") && body["error"].is_string()
                          ? body["error"].get<std::string>()
                      : outcome.stage == Stage::body_failed
                          ? "Ошибка сети: " + outcome.description
                          : "сервер ответил " + std::to_string(outcome.status);
    json out{{"error", why}};
    if (unavailable) out["unavailable"] = true;
    return out;
}

}  // namespace kiru::commands
