#include "codec/json_compact.hpp"

#include <simdjson.h>

namespace kiru::codec {

using simdjson::dom::element;

static_assert(read_padding >= simdjson::SIMDJSON_PADDING);

namespace {

std::optional<std::string> read_member(const std::string& text, std::string_view key,
                                       std::string_view tag_key, std::string* tag) {
    // Surrogate escapes, lone ones above all, are the full reader's to read (it repairs them); the page
    // writes them only for a lone surrogate, so this path rarely gives way.
    if (text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos) {
        return std::nullopt;
    }
    // Fresh pages cost more than the reading itself: a 50 MB chat takes ~80 ms to fault in a new parser's
    // buffers, ~35 ms to read into warm ones.
    thread_local simdjson::dom::parser parser;
    // Though not at the size of the largest chat ever sent: past a modest size its memory goes back after
    // the call.
    struct Trim {
        ~Trim() {
            if (parser.capacity() > (std::size_t{8} << 20)) parser = simdjson::dom::parser{};
        }
    } trim;
    const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
    element root;
    if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<element> member;
    for (auto field : object) {
        if (field.key == key) member = field.value;  // the last of duplicates, as the full reader keeps
        std::string_view value;
        if (tag && field.key == tag_key && field.value.get_string().get(value) == simdjson::SUCCESS) {
            tag->assign(value);
        }
    }
    if (!member) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    if (!append_compact(out, *member)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> member_compact(const std::string& text, std::string_view key) {
    return read_member(text, key, {}, nullptr);
}

std::optional<std::string> member_compact(const std::string& text, std::string_view key,
                                          std::string_view tag_key, std::string& tag) {
    return read_member(text, key, tag_key, &tag);
}

}  // namespace kiru::codec
