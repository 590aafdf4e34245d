#pragma once
// What was made of a picture before, kept by its content: every question resends every screenshot.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kiru::gateway {

// A 128-bit content hash of a text, for keys of caches that must never confuse two screenshots.
struct ContentKey {
    std::uint64_t high = 0, low = 0;
    bool operator==(const ContentKey&) const = default;
};
ContentKey content_key(std::string_view bytes);

struct ContentKeyHash {
    std::size_t operator()(const ContentKey& k) const { return static_cast<std::size_t>(k.low ^ k.high); }
};

// Least-recently-used text values under a total size bound. Thread-safe.
class TextCache {
  public:
    explicit TextCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    std::optional<std::string> find(const ContentKey& key);
    // A value larger than the whole bound is not kept.
    void put(const ContentKey& key, std::string value);
    std::size_t size_bytes() const;

  private:
    using Entry = std::pair<ContentKey, std::string>;
    mutable std::mutex mutex_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<ContentKey, std::list<Entry>::iterator, ContentKeyHash> index_;
};

}  // namespace kiru::gateway
