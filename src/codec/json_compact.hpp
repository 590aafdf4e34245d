#pragma once
// A fast path for writing one member of a large JSON object compact: simdjson reads the text, and the writer
// produces the very bytes dump_compact(parse(text)[key]) would, a few times faster than going through
// nlohmann for a chat of tens of megabytes. Any thread; each thread keeps its reader's buffers warm for its
// next call (the relay writes its bodies on one worker).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json_writer.hpp"  // append_json_string and append_compact, which callers take from here

namespace kiru::codec {

// Spare capacity after a text that lets the fast readers take it where it lies instead of copying it. The
// host leaves this much room after the argument texts it receives from the page.
inline constexpr std::size_t read_padding = 64;

// The member `key` of the JSON object in `text`, written compact with the members of every object in byte
// order of their names (the last of duplicate names wins). Nothing when the fast reader cannot answer for
// sure — the text is not an object holding `key`, it is malformed, or it holds what only the full reader
// treats its own way (surrogate escapes, integers beyond 64 bits) — and the caller takes the
// ordinary path.
std::optional<std::string> member_compact(const std::string& text, std::string_view key);
// The same, reading in the same pass the string member `tag_key` into `tag` (left as it was when that member
// is absent or not a string; the last of duplicates).
std::optional<std::string> member_compact(const std::string& text, std::string_view key,
                                          std::string_view tag_key, std::string& tag);

}  // namespace kiru::codec
