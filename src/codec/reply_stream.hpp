#pragma once
// The AI service's reply stream: "data: " lines whose JSON objects carry the reply in pieces. Pure
// functions, any thread.

#include <string>
#include <string_view>

namespace kiru::codec {

// Joins the reply from a stream text: lines end at LF (a CR before it is dropped); only lines that begin
// with exactly "data: " count; the rest of such a line, trimmed of Unicode white space, is the end marker
// "[DONE]" (skipped, reading goes on) or one JSON value, and an object's string member `content` is the next
// piece. Anything else is skipped without affecting the other lines. Safe for any bytes.
std::string join_reply_stream(std::string_view text);

// Trims the characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view text);

// A response body as the reply: decoded as UTF-8 whatever its headers say (ill-formed bytes become
// U+FFFD), then joined as above.
std::string reply_from_body(std::string body);

}  // namespace kiru::codec
