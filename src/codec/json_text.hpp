#pragma once
// JSON text in and out, with the one model the whole host uses (nlohmann::json: object members kept in
// byte order of their names). Pure functions, any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kiru::codec {

// Compact UTF-8 text, members in byte order of their names, non-ASCII written as UTF-8.
std::string dump_compact(const nlohmann::json& value);

// Page strings are UTF-16 and may hold a lone surrogate (a title cut in the middle of an emoji); the page
// writes it as the escape \udXXX, which strict readers refuse. Returns the text with every unpaired
// surrogate escape replaced by \ufffd, or nothing when the text has none (the common case, no copy).
std::optional<std::string> repair_lone_surrogates(std::string_view text);

// Arrays and objects nested deeper than this are refused: far beyond any chat, and shallow enough for the
// recursive code that copies and writes values (and for simdjson's own limit, the same number).
inline constexpr std::size_t max_nesting = 1024;

// Reads one JSON value (white space around it allowed, nothing else), reading lone surrogate escapes as
// U+FFFD. The error text is the reader's description, or "nesting too deep: …" past max_nesting.
Result<nlohmann::json> parse(std::string_view text);

// A short description of a value's type for error texts, such as "integer `5`" or "null".
std::string describe_type(const nlohmann::json& value);

}  // namespace kiru::codec
