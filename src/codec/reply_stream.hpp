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

// The same reply, read as the body arrives: bytes in pieces of any size, a character or a line cut
// anywhere. After finish() the reply is exactly reply_from_body() of the whole body. One thread at a time.
class ReplyStreamReader {
  public:
    void feed(std::string_view bytes);
    // The body has ended: a last line without its LF still counts.
    void finish();

    const std::string& reply() const { return reply_; }
    // The text added since the last call, for showing the reply while it grows.
    std::string_view take_new() {
        std::string_view fresh = std::string_view(reply_).substr(taken_);
        taken_ = reply_.size();
        return fresh;
    }

  private:
    void decoded(std::string_view text);

    std::string held_;  // the start of a character cut by the end of the last piece
    std::string line_;  // a line not yet ended
    std::string reply_;
    std::size_t taken_ = 0;
};

}  // namespace kiru::codec
