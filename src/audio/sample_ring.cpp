#include "audio/sample_ring.hpp"

#include <algorithm>

namespace kiru::audio {

void SampleRing::append(std::span<const std::int16_t> samples) {
    const std::size_t n = samples_.size();
    if (n == 0) return;
    // More than the ring holds: only its newest part stays.
    if (samples.size() > n) {
        total_ += samples.size() - n;
        samples = samples.subspan(samples.size() - n);
    }
    std::size_t at = static_cast<std::size_t>(total_ % n);
    const std::size_t first = std::min(samples.size(), n - at);
    std::copy_n(samples.begin(), first, samples_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), samples_.begin());
    total_ += samples.size();
}

std::optional<std::vector<std::int16_t>> SampleRing::copy(std::uint64_t begin, std::uint64_t end) const {
    const std::size_t n = samples_.size();
    if (begin > end || end > total_ || total_ - begin > n) return std::nullopt;
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (std::uint64_t i = begin; i < end;) {
        const std::size_t at = static_cast<std::size_t>(i % n);
        const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(end - i, n - at));
        out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(at),
                   samples_.begin() + static_cast<std::ptrdiff_t>(at + run));
        i += run;
    }
    return out;
}

}  // namespace kiru::audio
