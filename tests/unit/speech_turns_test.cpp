#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/sample_ring.hpp"
#include "audio/speech_turns.hpp"
#include "audio/wav.hpp"

namespace {

using kiru::audio::sample_rate;
using kiru::audio::SpeechTurns;
using kiru::audio::Turn;

// A script of the line: stretches of noise at a level, or of "speech" (a tone whose loudness moves like
// syllables' does) on top of it.
struct Stretch {
    double ms;
    double noise_db;  // the room: white noise at this RMS level; -200 for digital silence
    double speech_db = -200;
};

std::vector<std::int16_t> render(const std::vector<Stretch>& script, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, 1);
    std::vector<std::int16_t> out;
    double t = 0;
    for (const auto& s : script) {
        const auto n = static_cast<std::size_t>(s.ms * sample_rate / 1000);
        const double noise = std::pow(10, s.noise_db / 20);
        const double voice = std::pow(10, s.speech_db / 20) * std::sqrt(2.0);
        for (std::size_t i = 0; i < n; ++i, t += 1.0 / sample_rate) {
            // Syllables: four a second, never quite silent between them.
            const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
            double x = noise * gauss(rng) + voice * envelope * std::sin(2 * std::numbers::pi * 220 * t);
            x = std::clamp(x, -1.0, 32767.0 / 32768);
            out.push_back(static_cast<std::int16_t>(std::lround(x * 32768)));
        }
    }
    return out;
}

double seconds(std::uint64_t samples) {
    return static_cast<double>(samples) / sample_rate;
}

struct Case {
    std::string name;
    std::vector<Stretch> script;
    // Expected turns as (begin, end) in seconds, each within 0.1 s.
    std::vector<std::pair<double, double>> turns;
};

TEST(SpeechTurns, CutsTheTurnsOfScriptedLines) {
    const std::vector<Case> cases{
        {"silence alone is no turn", {{3000, -200}}, {}},
        {"a steady room is no turn", {{6000, -50}}, {}},
        // 0.3 s before the speech is kept, 0.2 s after it; 0.7 s of quiet ends the turn.
        {"one sentence in a quiet room", {{2000, -60}, {2000, -60, -20}, {2000, -60}}, {{1.7, 4.2}}},
        {"a short pause stays inside the turn",
         {{2000, -60}, {1000, -60, -20}, {400, -60}, {1000, -60, -20}, {2000, -60}},
         {{1.7, 4.6}}},
        {"a long pause makes two turns",
         {{2000, -60}, {1000, -60, -20}, {1500, -60}, {1000, -60, -20}, {2000, -60}},
         {{1.7, 3.2}, {4.2, 5.7}}},
        // The floor is the room's: speech 12 dB above a loud room is heard, as much as above a quiet one.
        {"a loud room, speech above it", {{3000, -35}, {1500, -35, -15}, {2000, -35}}, {{2.7, 4.7}}},
        {"speech too close to the room's level is not", {{3000, -35}, {1500, -35, -33}, {2000, -35}}, {}},
        {"a click is no turn", {{2000, -60}, {40, -60, -10}, {2000, -60}}, {}},
        // The longest piece is 30 s; the rest follows on from its end, with no pre-roll taken twice.
        {"a monologue in pieces", {{1000, -60}, {40000, -60, -20}, {2000, -60}}, {{0.7, 30.7}, {30.7, 41.2}}},
        {"speech from the very start keeps what there is before it",
         {{200, -60}, {1000, -60, -20}, {1500, -60}},
         {{0.0, 1.4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = render(c.script);
        SpeechTurns vad;
        std::vector<Turn> turns;
        // Fed in pieces of odd sizes, as a capture delivers them.
        for (std::size_t at = 0; at < samples.size();) {
            const std::size_t n = std::min<std::size_t>(samples.size() - at, 1237);
            for (const Turn& t : vad.feed(std::span(samples).subspan(at, n))) turns.push_back(t);
            at += n;
        }
        ASSERT_EQ(turns.size(), c.turns.size());
        for (std::size_t i = 0; i < turns.size(); ++i) {
            EXPECT_NEAR(seconds(turns[i].begin), c.turns[i].first, 0.1) << "turn " << i;
            EXPECT_NEAR(seconds(turns[i].end), c.turns[i].second, 0.1) << "turn " << i;
            EXPECT_EQ(turns[i].cut, i + 1 < turns.size() && c.name == "a monologue in pieces");
        }
    }
}

TEST(SpeechTurns, TheFloorFollowsARoomThatGetsLouder) {
    // Music starts under silence: heard at first (it is 60 dB above nothing), it is the room within the
    // floor's window, and speech above it is heard again.
    auto samples = render({{2000, -200}, {12000, -40}, {1500, -40, -18}, {2000, -40}});
    SpeechTurns vad;
    auto turns = vad.feed(samples);
    ASSERT_FALSE(turns.empty());
    EXPECT_LT(seconds(turns.front().end), 2 + 5 + 1.5);
    EXPECT_NEAR(seconds(turns.back().begin), 13.7, 0.1);
    EXPECT_NEAR(seconds(turns.back().end), 15.7, 0.1);
    EXPECT_NEAR(vad.floor_db(), -40, 1.5);
}

TEST(SpeechTurns, LevelIsThatOfTheLastFrame) {
    SpeechTurns vad;
    vad.feed(render({{100, -200}}));
    EXPECT_EQ(vad.level(), 0);
    vad.feed(render({{100, -30}}));
    EXPECT_NEAR(vad.level(), 0.5, 0.03);
}

TEST(SampleRing, KeepsTheNewestAndRefusesWhatIsGone) {
    kiru::audio::SampleRing ring(10);
    std::vector<std::int16_t> a{1, 2, 3, 4, 5, 6, 7};
    ring.append(a);
    EXPECT_EQ(ring.copy(2, 5), (std::vector<std::int16_t>{3, 4, 5}));
    ring.append(a);  // 14 written: 0..3 are gone
    EXPECT_EQ(ring.total(), 14u);
    EXPECT_EQ(ring.copy(3, 5), std::nullopt);
    EXPECT_EQ(ring.copy(4, 14), (std::vector<std::int16_t>{5, 6, 7, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ring.copy(10, 15), std::nullopt);  // not yet written
    std::vector<std::int16_t> big(25);
    for (int i = 0; i < 25; ++i) big[i] = static_cast<std::int16_t>(100 + i);
    ring.append(big);
    EXPECT_EQ(ring.copy(37, 39), (std::vector<std::int16_t>{123, 124}));
    EXPECT_EQ(ring.copy(29, 30), (std::vector<std::int16_t>{115}));
    EXPECT_EQ(ring.copy(28, 30), std::nullopt);
}

TEST(Wav, HeaderAndSamplesAsEveryReaderExpects) {
    std::vector<std::int16_t> s{0, -1, 32767, -32768};
    std::string wav = kiru::audio::wav_file(s, 16000);
    ASSERT_EQ(wav.size(), 44u + 8);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(wav[i]); };
    EXPECT_EQ(u8(4) | u8(5) << 8, 44 + 8 - 8);
    EXPECT_EQ(u8(24) | u8(25) << 8 | u8(26) << 16, 16000);
    EXPECT_EQ(u8(22), 1);  // mono
    EXPECT_EQ(u8(34), 16);
    EXPECT_EQ(wav.substr(44), std::string("\x00\x00\xff\xff\xff\x7f\x00\x80", 8));
}

}  // namespace
