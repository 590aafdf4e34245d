/*
 * Drives the listening command with no sound server and no network, from captured samples to the
 * events the shell emits. Samples enter on a thread of their own, a finished turn leaves as an
 * HTTP post held by the fake client, and the test answers that post by calling its stored
 * callback. Work the command posts back waits in the fake shell, so run_posted() has to come after
 * samples, capture events or an answer and before the resulting events are looked up in the
 * shell's log. The last test hands HTTP outcomes straight to turn_outcome, with none of this
 * around it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "commands/listening.hpp"
#include "fake_shell.hpp"

namespace {

using kiru::commands::Listening;
using kiru::platform::HttpOutcome;
using nlohmann::json;

// The capture's edge: what a sound server would hand in, from a thread of its own as libpulse's loop does.
class FakeCapture final : public kiru::platform::AudioCapture {
  public:
    // Kept after stop() as well, so a test can send what a stopped capture might still deliver
    // late.
    Events events;
    int starts = 0, stops = 0;
    void start(Events e) override {
        ++starts;
        events = std::move(e);
    }
    void stop() override { ++stops; }
    // The thread is joined before this returns, so the samples have all been handed over by then
    // and one run_posted() afterwards is enough. The last piece may be shorter than 1600, hence
    // the std::min.
    void play(const std::vector<std::int16_t>& samples) {
        std::thread([&] {
            // In pieces of 100 ms, as the server sends them.
            for (std::size_t at = 0; at < samples.size(); at += 1600)
                events.samples(
                    std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
        }).join();
    }
};

// The HTTP client's edge: requests kept until the test answers them.
class HeldHttp final : public kiru::platform::HttpClient {
  public:
    // The callback is stored with its request: calling done later plays the service's answer, and
    // no request completes by itself.
    struct Held {
        std::string url, type, body;
        Done done;
    };
    std::vector<Held> held;
    void post(std::string url, std::string type, std::string body, Done done) override {
        held.push_back({std::move(url), std::move(type), std::move(body), std::move(done)});
    }
};

// A 220 Hz sine at 16 kHz whose RMS level, not its peak, is db relative to full scale; a sine's
// peak is the square root of 2 times its RMS. At -20 the amplitude is 0.1 × 1.414 × 32767, about
// 4634. At -200 it is far below one and the cast cuts each sample to 0, so that level is exact
// silence. Above about -3 the peak would no longer fit 16 bits.
std::vector<std::int16_t> tone(double seconds, double db) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
    const double amplitude = std::pow(10, db / 20) * std::sqrt(2.0) * 32767;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            amplitude * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / 16000));
    return out;
}

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Payloads come back in the order they were emitted. The colon that closes the prefix keeps out an
// event whose name merely begins the same. Callers that take back() need at least one match, since
// back() of an empty vector is undefined.
std::vector<json> events_named(const kiru::testing::FakeShell& shell, const std::string& name) {
    std::vector<json> out;
    const std::string prefix = "emit:" + name + ":";
    for (const auto& line : shell.log)
        if (line.starts_with(prefix)) out.push_back(json::parse(line.substr(prefix.size())));
    return out;
}

// Members are built in this order and destroyed in reverse: listening is given the shell and the
// address of capture, so both must stay declared before it.
struct Rig {
    kiru::testing::FakeShell shell;
    FakeCapture capture;
    std::shared_ptr<HeldHttp> http = std::make_shared<HeldHttp>();
    Listening listening{shell, &capture, http, "http://localhost/api/transcribe"};
};

TEST(Listening, ATurnGoesAsWavAndComesBackAsItsText) {
    Rig rig;
    std::vector<bool> changes;
    rig.listening.on_change([&](bool on) { changes.push_back(on); });
    rig.listening.set(true);
    ASSERT_EQ(rig.capture.starts, 1);
    rig.capture.events.recording("Speakers");
    rig.shell.run_posted();
    EXPECT_EQ(events_named(rig.shell, "listen-state").back(),
              (json{{"error", nullptr}, {"listening", true}, {"output", "Speakers"}}));

    auto speech = tone(1.5, -20);
    // 16000 zero samples, 24000 of speech, 24000 zero: quiet enough on both sides for the turn's
    // margins and for its end to be noticed.
    auto heard = joined({tone(1.0, -200), speech, tone(1.5, -200)});
    rig.capture.play(heard);
    rig.shell.run_posted();
    ASSERT_EQ(rig.http->held.size(), 1u);
    // A reference into held, which another post could reallocate, so no second request may start
    // before request.done has been called.
    const auto& request = rig.http->held[0];
    EXPECT_EQ(request.url, "http://localhost/api/transcribe");
    EXPECT_EQ(request.type, "application/json");
    auto body = json::parse(request.body);
    EXPECT_EQ(body["audio"]["format"], "wav");
    auto wav = kiru::codec::decode_base64(body["audio"]["data"].get<std::string>());
    ASSERT_TRUE(wav);
    // The turn holds the speech whole, 0.3 s before it and 0.2 s after, sample for sample.
    const std::size_t samples = (wav->size() - 44) / 2;
    EXPECT_EQ(samples, static_cast<std::size_t>(16000 * (0.3 + 1.5 + 0.2)));
    // Speech begins at 1.0 s, so with its margin the turn begins at 0.7 s, sample 11200 of what
    // was played. The samples follow a 44-byte WAV header, low byte first; steps of 997 compare 33
    // of the 32000.
    const std::size_t from = 16000 * 7 / 10;
    for (std::size_t i = 0; i < samples; i += 997) {
        const auto s = static_cast<std::int16_t>((*wav)[44 + 2 * i] | ((*wav)[45 + 2 * i] << 8));
        ASSERT_EQ(s, heard[from + i]) << i;
    }
    EXPECT_EQ(events_named(rig.shell, "listen-turn"),
              (std::vector<json>{{{"id", 1}, {"pending", true}, {"seconds", 2.0}}}));

    // The answer brings a second event with the same id, now with the text and no longer pending.
    request.done({HttpOutcome::Stage::answered, 200, R"({"text":"Расскажите о себе"})", {}});
    rig.shell.run_posted();
    EXPECT_EQ(events_named(rig.shell, "listen-turn").back(),
              (json{{"id", 1}, {"seconds", 2.0}, {"text", "Расскажите о себе"}}));
    // A silent room sends the meter nothing after it fell to zero.
    auto levels = events_named(rig.shell, "listen-level");
    // Counted after the turn's own 1.5 s of closing silence, by which time the meter must already
    // have reached zero.
    const auto before = levels.size();
    rig.capture.play(tone(3.0, -200));
    rig.shell.run_posted();
    EXPECT_EQ(events_named(rig.shell, "listen-level").size(), before);

    rig.listening.set(false);
    EXPECT_EQ(rig.capture.stops, 1);
    EXPECT_FALSE(rig.listening.on());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST(Listening, ACaptureThatFailsEndsListeningWithItsReason) {
    Rig rig;
    rig.listening.set(true);
    rig.capture.events.failed("нет звукового сервера: Connection refused");
    rig.shell.run_posted();
    EXPECT_FALSE(rig.listening.on());
    // A capture that reported its own failure is still stopped, and just once.
    EXPECT_EQ(rig.capture.stops, 1);
    EXPECT_EQ(events_named(rig.shell, "listen-state").back(),
              (json{{"error", "нет звукового сервера: Connection refused"},
                    {"listening", false},
                    {"output", nullptr}}));
    // What the old capture still hands back starts nothing again.
    rig.capture.events.recording("Speakers");
    rig.shell.run_posted();
    EXPECT_FALSE(rig.listening.on());
}

TEST(Listening, WithoutAnAudioBackendItSaysSo) {
    kiru::testing::FakeShell shell;
    Listening listening(shell, nullptr, std::make_shared<HeldHttp>(), "x");
    // No run_posted() follows, so the error must be emitted before set() returns.
    listening.set(true);
    EXPECT_FALSE(listening.on());
    EXPECT_EQ(events_named(shell, "listen-state").back(),
              (json{{"error", "нет записи звука"}, {"listening", false}, {"output", nullptr}}));
}

TEST(Listening, WhereNothingTranscribesTheTurnComesBackAsAudio) {
    Rig rig;
    rig.listening.set(true);
    rig.capture.play(joined({tone(1.0, -200), tone(1.0, -20), tone(1.5, -200)}));
    rig.shell.run_posted();
    ASSERT_EQ(rig.http->held.size(), 1u);
    auto sent = json::parse(rig.http->held[0].body)["audio"]["data"];
    // The flag in this 503 makes the turn carry its recording: the audio must equal the base64
    // string that was posted, beside the service's error text.
    rig.http->held[0].done(
        {HttpOutcome::Stage::answered,
         503,
         R"({"error":"Голос не распознан: нет сервера распознавания речи","unavailable":true})",
         {}});
    rig.shell.run_posted();
    auto turn = events_named(rig.shell, "listen-turn").back();
    EXPECT_EQ(turn["audio"], sent);
    EXPECT_EQ(turn["unavailable"], true);
    EXPECT_EQ(turn["error"], "Голос не распознан: нет сервера распознавания речи");
}

// A 200 counts only if its body is JSON with a string under text, so both 7 and an HTML page
// become errors. The 502 passes its error on without unavailable. Whole objects are compared, so
// an extra key fails too.
TEST(TurnOutcome, WhatEachAnswerOfTheServiceMeans) {
    using Stage = HttpOutcome::Stage;
    struct Case {
        HttpOutcome outcome;
        json expected;
    };
    const Case cases[] = {
        {{Stage::answered, 200, R"({"text":"вопрос"})", {}}, {{"text", "вопрос"}}},
        {{Stage::answered, 200, R"({"text":7})", {}},
         {{"error", "сервер распознавания дал ответ без текста"}}},
        {{Stage::answered, 200, "<html>", {}}, {{"error", "сервер распознавания дал ответ без текста"}}},
        {{Stage::answered, 502, R"({"error":"Голос не распознан: timeout"})", {}},
         {{"error", "Голос не распознан: timeout"}}},
        {{Stage::answered, 503, R"({"error":"нет","unavailable":true})", {}},
         {{"error", "нет"}, {"unavailable", true}}},
        // A service that is not the gateway has no such address: the turn goes as audio.
        {{Stage::answered, 404, "Not Found", {}}, {{"error", "сервер ответил 404"}, {"unavailable", true}}},
        {{Stage::request_failed, 0, {}, "error sending request for url (http://localhost/api/transcribe)"},
         {{"error", "Ошибка сети: error sending request for url (http://localhost/api/transcribe)"}}},
        {{Stage::body_failed, 200, {}, "error decoding response body"},
         {{"error", "Ошибка сети: error decoding response body"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kiru::commands::turn_outcome(c.outcome), c.expected) << c.outcome.body;
}

}  // namespace
