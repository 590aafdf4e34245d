#pragma once
// Speech turns in a stream of 16 kHz mono samples: a voice-activity detector that compares each 20 ms frame's
// energy with a noise floor it learns while nobody speaks. A call's line has its own hiss, hum and music
// levels, and a fixed threshold either hears them as speech or misses a quiet speaker; a floor that follows
// the quiet parts does neither. Pure; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiru::audio {

inline constexpr int sample_rate = 16000;

// A stretch of the stream, in samples counted from the first one fed.
struct Turn {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // Cut at the longest piece while the speaker went on: the next turn carries straight on from here.
    bool cut = false;
};

struct TurnRules {
    int frame_ms = 20;
    // A frame louder than the floor by this much is speech...
    double above_floor_db = 12;
    // ...if it is louder than this at all: digital silence has no floor to speak of.
    double min_speech_db = -55;
    // Speech for this long starts a turn (a click or a cough alone does not).
    int onset_ms = 60;
    // Silence for this long ends it.
    int silence_ms = 700;
    // Kept before the first speech frame, so the first syllable is whole.
    int preroll_ms = 300;
    // Kept after the last speech frame: the fall of the voice.
    int tail_ms = 200;
    // The longest piece sent at once.
    int max_turn_ms = 30000;
    // The floor is the quietest frame of this long a stretch: speech has its pauses between words within it,
    // a steady hum or music that started does not, and becomes the floor once it has lasted this long.
    int floor_window_ms = 5000;
    int floor_block_ms = 500;
};

class SpeechTurns {
  public:
    explicit SpeechTurns(TurnRules rules = {});

    // Feeds samples; returns the turns that ended within them, in order.
    std::vector<Turn> feed(std::span<const std::int16_t> samples);

    // The last whole frame's loudness, 0 (silence, -60 dBFS and below) to 1 (full scale): for a meter.
    double level() const { return level_; }
    double floor_db() const { return floor_db_; }
    bool in_turn() const { return in_turn_; }
    std::uint64_t samples_fed() const { return fed_; }

  private:
    void update_floor(double db);
    void frame_done(double db, std::vector<Turn>& out);

    TurnRules rules_;
    std::size_t frame_samples_;
    std::uint64_t fed_ = 0;
    // The frame being summed.
    double sum_squares_ = 0;
    std::size_t in_frame_ = 0;

    double floor_db_ = -100;
    // The quietest frame of each finished block of the window, and of the block under way.
    std::vector<double> block_min_;
    std::size_t block_at_ = 0;
    double current_min_ = 0;
    int block_frames_ = 0;
    bool floor_known_ = false;
    double level_ = 0;

    int speech_run_ = 0;           // frames of speech in a row, before a turn starts
    std::uint64_t run_begin_ = 0;  // where that run began
    bool in_turn_ = false;
    std::uint64_t turn_begin_ = 0;
    std::uint64_t last_speech_end_ = 0;
    std::uint64_t last_turn_end_ = 0;
};

}  // namespace kiru::audio
