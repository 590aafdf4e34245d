#include "audio/speech_turns.hpp"

#include <algorithm>
#include <cmath>

namespace kiru::audio {

namespace {

std::uint64_t samples_of(int ms) {
    return static_cast<std::uint64_t>(ms) * sample_rate / 1000;
}

}  // namespace

SpeechTurns::SpeechTurns(TurnRules rules)
    : rules_(rules), frame_samples_(static_cast<std::size_t>(samples_of(rules.frame_ms))) {
    if (frame_samples_ == 0) frame_samples_ = 1;
}

std::vector<Turn> SpeechTurns::feed(std::span<const std::int16_t> samples) {
    std::vector<Turn> out;
    for (std::int16_t s : samples) {
        const double x = s / 32768.0;
        sum_squares_ += x * x;
        ++fed_;
        if (++in_frame_ == frame_samples_) {
            const double mean = sum_squares_ / static_cast<double>(frame_samples_);
            // -100 dBFS stands for digital silence, which has no logarithm.
            const double db = mean > 1e-10 ? 10 * std::log10(mean) : -100;
            sum_squares_ = 0;
            in_frame_ = 0;
            frame_done(db, out);
        }
    }
    return out;
}

void SpeechTurns::update_floor(double db) {
    const int block_frames = std::max(1, rules_.floor_block_ms / rules_.frame_ms);
    if (!floor_known_) {
        const auto blocks =
            static_cast<std::size_t>(std::max(1, rules_.floor_window_ms / rules_.floor_block_ms));
        block_min_.assign(blocks, db);
        current_min_ = db;
        floor_known_ = true;
    }
    current_min_ = std::min(current_min_, db);
    if (++block_frames_ == block_frames) {
        block_min_[block_at_] = current_min_;
        block_at_ = (block_at_ + 1) % block_min_.size();
        block_frames_ = 0;
        current_min_ = db;
    }
    floor_db_ = current_min_;
    for (double m : block_min_) floor_db_ = std::min(floor_db_, m);
}

void SpeechTurns::frame_done(double db, std::vector<Turn>& out) {
    level_ = std::clamp((db + 60) / 60, 0.0, 1.0);
    const std::uint64_t frame_end = fed_;
    const std::uint64_t frame_begin = frame_end - frame_samples_;
    update_floor(db);
    const bool speech = db >= rules_.min_speech_db && db >= floor_db_ + rules_.above_floor_db;
    const int onset_frames = std::max(1, rules_.onset_ms / rules_.frame_ms);

    if (!in_turn_) {
        if (speech) {
            if (speech_run_++ == 0) run_begin_ = frame_begin;
            if (speech_run_ >= onset_frames) {
                in_turn_ = true;
                const std::uint64_t preroll = samples_of(rules_.preroll_ms);
                turn_begin_ = run_begin_ > preroll ? run_begin_ - preroll : 0;
                turn_begin_ = std::max(turn_begin_, last_turn_end_);
                last_speech_end_ = frame_end;
                speech_run_ = 0;
            }
        } else {
            speech_run_ = 0;
        }
        return;
    }

    if (speech) last_speech_end_ = frame_end;
    const std::uint64_t silence = frame_end - last_speech_end_;
    if (silence >= samples_of(rules_.silence_ms)) {
        const std::uint64_t end = std::min(frame_end, last_speech_end_ + samples_of(rules_.tail_ms));
        out.push_back({turn_begin_, end, false});
        last_turn_end_ = end;
        in_turn_ = false;
        speech_run_ = 0;
        return;
    }
    if (frame_end - turn_begin_ >= samples_of(rules_.max_turn_ms)) {
        out.push_back({turn_begin_, frame_end, true});
        last_turn_end_ = frame_end;
        turn_begin_ = frame_end;
    }
}

}  // namespace kiru::audio
