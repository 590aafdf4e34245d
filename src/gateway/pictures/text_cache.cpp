/*
 * Keeps texts by content hash, with a recency list owning the entries and a map of iterators into
 * it; both change together under one mutex.
 */
#include "gateway/pictures/text_cache.hpp"

#include <xxhash.h>

namespace kiru::gateway {

ContentKey content_key(std::string_view bytes) {
    XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    return ContentKey{h.high64, h.low64};
}

std::optional<std::string> TextCache::find(const ContentKey& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing moves the node without invalidating the iterator held in index_.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void TextCache::put(const ContentKey& key, std::string value) {
    std::lock_guard lock(mutex_);
    // The old value goes first, even when its replacement proves too large to keep.
    if (auto it = index_.find(key); it != index_.end()) {
        bytes_ -= it->second->second.size();
        order_.erase(it->second);
        index_.erase(it);
    }
    if (value.size() > max_bytes_) return;
    bytes_ += value.size();
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    // The newest entry fits by itself, so eviction stops before reaching it.
    while (bytes_ > max_bytes_) {
        Entry& last = order_.back();
        bytes_ -= last.second.size();
        index_.erase(last.first);
        order_.pop_back();
    }
}

std::size_t TextCache::size_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace kiru::gateway
