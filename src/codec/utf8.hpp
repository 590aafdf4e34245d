#pragma once
// UTF-8 checking and repair. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kiru::codec {

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view bytes);

// The bytes as UTF-8 text: every ill-formed sequence becomes U+FFFD, one per maximal subpart (the
// replacement practice Unicode recommends, so "\xF0\x9F\x98" cut short is one U+FFFD and "\xC0\x80" is
// two). Valid input is returned as it came, without a copy.
std::string to_utf8_lossy(std::string bytes);

// Text from elsewhere (a model server, a request) as it may go to a terminal or a log line: valid UTF-8 in
// which nothing steers the terminal or starts a line of its own. Escape sequences would be obeyed by the
// terminal, a line end forges a log line, and bidi controls reorder what is shown around them. C0 controls
// (line ends and tabs included), DEL, C1 (U+0080–U+009F) and the line and paragraph separators become a
// space, one for a run of them; the bidi marks, embeddings, overrides and isolates are left out; each
// ill-formed sequence becomes '?'. Cut to about `limit` bytes, never inside a character, ending in "…"
// where cut.
std::string printable(std::string_view text, std::size_t limit = 300);

// The number of characters (code points) of UTF-8 text: every byte that is not a continuation byte.
std::size_t text_length(std::string_view text);

// `text` whole when it has at most `length` characters, else its first `length` - 1 characters and "…",
// `length` in all (nothing for 0), never cut inside a character.
std::string cut_to(std::string_view text, std::size_t length);

// Where a character starts at or before byte `at` (the size of `text` when `at` is beyond it): a cut there
// leaves no character in halves.
std::size_t character_start(std::string_view text, std::size_t at);

// The code point of valid UTF-8 starting at byte `at`, `at` moved past it; nothing (and `at` left) when the
// bytes there are not one well-formed character.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);

// Whether a code point is white space (the ASCII blanks and the space and separator characters, Zs, Zl, Zp),
// a control character (Cc) or a format character (Cf: the invisible ones that steer joining or direction).
bool is_blank_or_invisible(char32_t c);

}  // namespace kiru::codec
