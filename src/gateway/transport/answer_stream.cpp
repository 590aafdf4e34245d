#include "gateway/transport/answer_stream.hpp"

#include <memory>
#include <string>

#include "codec/json_compact.hpp"
#include "codec/utf8.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

namespace {

// A client that reads nothing must not keep a broken-off connection: it is cut with what it has.
constexpr std::chrono::milliseconds cut_wait{5000};

}  // namespace

AnswerStream::AnswerStream(SoupServerMessage* message, GSocket* socket)
    : message_(message), socket_(glib::retain(socket)) {
    g_signal_connect(message_, "wrote-headers", G_CALLBACK(on_wrote_headers), this);
    g_signal_connect(message_, "wrote-body-data", G_CALLBACK(on_wrote_body_data), this);
    g_signal_connect(message_, "wrote-body", G_CALLBACK(on_wrote_body), this);
    g_signal_connect(message_, "finished", G_CALLBACK(on_io_ended), this);
    g_signal_connect(message_, "disconnected", G_CALLBACK(on_io_ended), this);
    // libsoup keeps every chunk of a body it has written unless told not to: an endless answer would be
    // held whole, and finding the next chunk to write walks them all.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message_), FALSE);
}

AnswerStream::~AnswerStream() {
    g_signal_handlers_disconnect_by_data(message_, this);
}

void AnswerStream::hold() {
    if (message_state_ != Message::reading || !open()) return;
    soup_server_message_pause(message_);
    message_state_ = Message::held;
}

void AnswerStream::unpause() {
    // A streamed body is written when the message is unpaused; libsoup pauses it again once drained.
    if (!*io_ended_) soup_server_message_unpause(message_);
    if (message_state_ == Message::held) message_state_ = Message::writing;
}

void AnswerStream::on_room(std::size_t bytes, std::function<void()> room) {
    room_at_ = bytes;
    room_ = std::move(room);
    tell_room();
}

void AnswerStream::tell_room() {
    if (!room_ || unsent() > room_at_) return;
    // From the loop, never inside libsoup's writing or the caller's own call.
    glib::run_soon("room for more of an answer", std::move(room_));
    room_ = nullptr;
}

void AnswerStream::refuse(int status, std::string_view text) {
    if (!open()) return;
    end_.emplace<Ended>();
    soup_server_message_set_status(message_, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(message_, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
    bytes_out_ += text.size();
    if (message_state_ == Message::held) unpause();
}

void AnswerStream::close_after() {
    soup_message_headers_replace(soup_server_message_get_response_headers(message_), "Connection", "close");
    close_after_body_ = true;
}

void AnswerStream::head() {
    if (!open()) return;
    soup_server_message_set_status(message_, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message_);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    unpause();
}

void AnswerStream::write(std::string_view text) {
    if (!open()) return;
    soup_message_body_append(soup_server_message_get_response_body(message_), SOUP_MEMORY_COPY, text.data(),
                             text.size());
    bytes_out_ += text.size();
    unpause();
}

void AnswerStream::piece(std::string_view text) {
    std::string line = "data: {\"content\":";
    // Kiru reads UTF-8 only; a server's stray bytes become U+FFFD rather than a line Kiru must drop.
    codec::append_json_string(line, codec::to_utf8_lossy(std::string(text)));
    line += "}\n\n";
    write(line);
}

void AnswerStream::comment(std::string_view text) {
    std::string line = ": ";
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line += "\n\n";
    write(line);
}

void AnswerStream::finish() {
    if (!open()) return;
    write("data: [DONE]\n\n");
    end_.emplace<Ended>();
    room_ = nullptr;
    soup_message_body_complete(soup_server_message_get_response_body(message_));
    unpause();
}

void AnswerStream::break_off() {
    if (!open()) return;
    room_ = nullptr;
    // What was sent before the failure still reaches the client; only then is the connection cut.
    end_.emplace<BreakingOff>().cut_due.start(cut_wait, "cutting a broken-off answer", [this] { cut_now(); });
    try_cut();
}

void AnswerStream::drop() {
    room_ = nullptr;
    cut_now();
}

void AnswerStream::try_cut() {
    if (!std::holds_alternative<BreakingOff>(end_)) return;
    if (!head_written_ || written_ < bytes_out_) {
        unpause();
        return;
    }
    cut_now();
}

void AnswerStream::cut_now() {
    end_.emplace<Cut>();  // from inside the bound's own task too
    // From the loop, never inside libsoup's own signal; the task holds the message.
    struct Held {
        glib::ObjectPtr<SoupServerMessage> message;
        glib::ObjectPtr<GSocket> socket;
    };
    auto held = std::make_shared<Held>(Held{glib::retain(message_), glib::retain(socket_.get())});
    const bool answering = message_state_ != Message::reading;
    glib::run_soon("cutting a connection", [held, answering, io_ended = io_ended_] {
        // The socket goes first, so the closing chunk libsoup writes when it ends the body never leaves;
        // ending the body then lets libsoup meet the closed socket and let the request go. A request still
        // being read is left to libsoup, which meets the closed socket on its next read; one whose I/O has
        // ended (the client went) is libsoup's no more.
        if (held->socket) g_socket_shutdown(held->socket.get(), TRUE, TRUE, nullptr);
        if (!answering || *io_ended) return;
        soup_message_body_complete(soup_server_message_get_response_body(held->message.get()));
        soup_server_message_unpause(held->message.get());
    });
}

void AnswerStream::on_wrote_headers(SoupServerMessage*, gpointer self) {
    glib::guarded("the answer's head written", [&] {
        auto* answer = static_cast<AnswerStream*>(self);
        answer->head_written_ = true;
        answer->try_cut();
    });
}

void AnswerStream::on_wrote_body_data(SoupServerMessage*, guint size, gpointer self) {
    glib::guarded("the answer's body written", [&] {
        auto* answer = static_cast<AnswerStream*>(self);
        answer->written_ += size;
        answer->tell_room();
        answer->try_cut();
    });
}

void AnswerStream::on_wrote_body(SoupServerMessage*, gpointer self) {
    glib::guarded("the answer written", [&] {
        auto* answer = static_cast<AnswerStream*>(self);
        // An unread request body must not be read as the next request: the connection ends here.
        if (answer->close_after_body_ && answer->socket_)
            g_socket_shutdown(answer->socket_.get(), TRUE, TRUE, nullptr);
    });
}

void AnswerStream::on_io_ended(SoupServerMessage*, gpointer self) {
    glib::guarded("the answer's connection ended", [&] {
        auto* answer = static_cast<AnswerStream*>(self);
        *answer->io_ended_ = true;
        answer->room_ = nullptr;
    });
}

}  // namespace kiru::gateway
