#pragma once
// The last stretch of what was heard, in memory only: a fixed ring of samples, the oldest overwritten. Pure;
// one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiru::audio {

class SampleRing {
  public:
    explicit SampleRing(std::size_t capacity) : samples_(capacity) {}

    void append(std::span<const std::int16_t> samples);
    // Samples [begin, end) counted from the first one appended, if the ring still holds them all.
    std::optional<std::vector<std::int16_t>> copy(std::uint64_t begin, std::uint64_t end) const;
    std::uint64_t total() const { return total_; }
    std::size_t capacity() const { return samples_.size(); }

  private:
    std::vector<std::int16_t> samples_;
    std::uint64_t total_ = 0;
};

}  // namespace kiru::audio
