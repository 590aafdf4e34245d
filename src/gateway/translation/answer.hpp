#pragma once
// The answer's wire side, as the exchange sees it: a status and a text before anything else, or a stream of
// server-sent events (a head, pieces, comments that keep the connection alive, the end marker) that may be
// broken off. An implementation knows only its own end (the server's message, a terminal); the one thing it
// tells the exchange is that room has come for more. Main loop only.

#include <cstddef>
#include <functional>
#include <string_view>

namespace kiru::gateway {

class Answer {
  public:
    virtual ~Answer() = default;

    // Before the head: the whole answer is this status and text.
    virtual void refuse(int status, std::string_view text) = 0;
    // A 200 whose body is a stream of events.
    virtual void head() = 0;
    // `data: {"content": text}`; text is valid UTF-8.
    virtual void piece(std::string_view text) = 0;
    // A comment line: nothing for the reader, proof of life for the connection.
    virtual void comment(std::string_view text) = 0;
    // `data: [DONE]` and the body's proper end.
    virtual void finish() = 0;
    // After the head: the connection is cut once what was written has left (or after a short wait), so the
    // client sees a broken answer and never a complete one.
    virtual void break_off() = 0;
    // The client has gone: let the connection go at once.
    virtual void drop() = 0;

    // Bytes of the answer that wait to be written to the client: 0 where writing is done at once.
    virtual std::size_t unsent() const = 0;
    // `room` is called once, from the loop, when unsent() has come down to `bytes` or fewer (never from
    // inside this call); it replaces an earlier one, and is dropped when the answer ends.
    virtual void on_room(std::size_t bytes, std::function<void()> room) = 0;
};

}  // namespace kiru::gateway
