#pragma once
// A turn as a WAV file (RIFF, 16-bit PCM, mono), the form every speech server reads. Pure.

#include <cstdint>
#include <span>
#include <string>

namespace kiru::audio {

std::string wav_file(std::span<const std::int16_t> samples, int rate);

}  // namespace kiru::audio
