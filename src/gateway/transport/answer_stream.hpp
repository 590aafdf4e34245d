#pragma once
// The answer written into libsoup's server message: chunked server-sent events, paused and unpaused as
// pieces come, and cut (the socket shut before the closing chunk) when the answer breaks off. What has been
// written leaves the message's body at once; what waits is counted, so that the exchange can stop reading
// from the model while a slow client catches up. Main loop only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <libsoup/soup.h>

#include "gateway/translation/answer.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

class AnswerStream final : public Answer {
  public:
    // `message` outlives this object (it is the message's own data); `socket` is its connection's, shut
    // down to cut the answer (libsoup does not know the socket of a connection it was handed).
    AnswerStream(SoupServerMessage* message, GSocket* socket);

    // The request is whole and taken: libsoup waits for the answer instead of answering itself.
    void hold();
    ~AnswerStream() override;
    AnswerStream(const AnswerStream&) = delete;
    AnswerStream& operator=(const AnswerStream&) = delete;

    void refuse(int status, std::string_view text) override;
    void head() override;
    void piece(std::string_view text) override;
    void comment(std::string_view text) override;
    void finish() override;
    void break_off() override;
    void drop() override;
    std::size_t unsent() const override { return bytes_out_ - written_; }
    void on_room(std::size_t bytes, std::function<void()> room) override;

    // The connection ends once the answer is written: the request's body was not read whole.
    void close_after();

    std::size_t bytes_out() const { return bytes_out_; }

  private:
    static void on_wrote_headers(SoupServerMessage*, gpointer self);
    static void on_wrote_body_data(SoupServerMessage*, guint size, gpointer self);
    static void on_wrote_body(SoupServerMessage*, gpointer self);
    static void on_io_ended(SoupServerMessage*, gpointer self);
    void write(std::string_view text);
    void unpause();
    void try_cut();
    void cut_now();
    void tell_room();

    // What libsoup does with the message: reads the request (and answers it itself unless it is taken),
    // waits, taken and paused, for something to write, or writes (pausing it again once drained).
    enum class Message { reading, held, writing };
    // How the answer stands. Ended: refused or finished, libsoup writes out the rest and nothing more is
    // written. Breaking off: ended too, and the connection is cut once what was sent has been written, or
    // at the bound. Cut: the connection's socket is shut.
    struct Open {};
    struct Ended {};
    struct BreakingOff {
        glib::Timer cut_due;
    };
    struct Cut {};
    bool open() const { return std::holds_alternative<Open>(end_); }

    SoupServerMessage* message_;
    glib::ObjectPtr<GSocket> socket_;
    Message message_state_ = Message::reading;
    std::variant<Open, Ended, BreakingOff, Cut> end_;
    // What libsoup has told of its writing, and of the request.
    bool head_written_ = false;
    bool close_after_body_ = false;  // the request's body was not read whole: the connection ends after this
    std::size_t bytes_out_ = 0;
    std::size_t written_ = 0;
    // libsoup lets the message's I/O go when the message is finished or its connection closes, and then
    // refuses to unpause it (a critical, and the answer's end never written): shared with the cut, which
    // may run after that.
    std::shared_ptr<bool> io_ended_ = std::make_shared<bool>(false);
    std::size_t room_at_ = 0;
    std::function<void()> room_;
};

}  // namespace kiru::gateway
