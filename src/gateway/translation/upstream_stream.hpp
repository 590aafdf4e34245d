#pragma once
// The model's answer as an OpenAI-compatible server streams it: server-sent events whose data is a
// chat.completion.chunk (`choices[0].delta.content` carries the next piece), an `error` object, or the end
// marker "[DONE]". Read incrementally, as bytes arrive, in pieces of any size. Pure, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kiru::gateway {

struct StreamEvent {
    enum class Kind {
        piece,   // text: the next piece of the answer (never empty)
        error,   // text: the server's message; code: its code or type, when it gave one
        done,    // the end marker
        finish,  // the model said why it stopped (`finish_reason`): the answer is whole, [DONE] or not
    };
    Kind kind = Kind::piece;
    std::string text;
    std::string code;
    bool operator==(const StreamEvent&) const = default;
};

class UpstreamStreamReader {
  public:
    // Adds bytes as they arrive and appends the events they complete. Events a server sends that carry
    // nothing the user can read (reasoning, empty deltas, the role, comments) give none.
    void feed(std::string_view bytes, std::vector<StreamEvent>& out);
    // The stream has ended: a last event without its closing blank line still counts.
    void finish(std::vector<StreamEvent>& out);

  private:
    void line(std::string_view text, std::vector<StreamEvent>& out);
    void dispatch(std::vector<StreamEvent>& out);

    std::string partial_;  // a line not yet ended
    std::string data_;     // the data lines of the event being read
    bool has_data_ = false;
    bool first_line_read_ = false;
};

// One event's data, as a whole: what it gives (nothing for data that carries nothing readable).
void read_event_data(std::string_view data, std::vector<StreamEvent>& out);

// A complete (non-streamed) chat.completion body, for servers that answer `stream: true` with one JSON
// object: its message content as one piece, or its error.
std::vector<StreamEvent> read_completion_body(std::string_view body);

}  // namespace kiru::gateway
