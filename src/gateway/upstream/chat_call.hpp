#pragma once
// One streamed chat completion at a time per ChatCall, over HttpFetch. Loop thread only: everything here
// runs on the loop the gateway was started on, and calls back there.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"
#include "gateway/service/settings.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/translation/upstream_stream.hpp"
#include "gateway/upstream/fetch.hpp"

namespace kiru::gateway {

// One streamed chat completion. Events and the end are reported through the callbacks, on the loop;
// destroying the call cancels it and reports nothing more. A callback may cancel the call, destroy it or
// hand it over to drain: nothing is reported after that, and an empty callback is skipped.
class ChatCall {
  public:
    struct Events {
        // The response head came: its status. For a non-2xx status, `error_body` follows as the whole body
        // (bounded) through on_failed_status instead of events.
        std::function<void()> on_head;
        // The whole request has been written to the model's server: from here on the model is the one
        // keeping the user waiting. Called once, before on_head (also when a server answers before it has
        // read the whole request).
        std::function<void()> on_request_sent;
        // The model's server refused the question: its status and its error body (bounded, keys hidden).
        std::function<void(int status, std::string body)> on_failed_status;
        // The next events of a 2xx answer, streamed or in one JSON object (then its pieces, then `done`).
        // The texts of error events have their keys hidden; pieces are the model's words as they came.
        std::function<void(std::vector<StreamEvent>&)> on_events;
        // Any bytes came from the server (keep-alives and reasoning included).
        std::function<void()> on_activity;
        // The body ended: cleanly (`error` empty) or broken off (`error` says why).
        std::function<void(std::string error)> on_end;
        // No response came: the request failed to connect or send, or the server redirected it
        // (redirected()).
        std::function<void(Failure)> on_no_response;
    };

    ChatCall(HttpFetch& http, Loop& loop, const Api& api, std::string body, const Settings& settings,
             Events events);
    ~ChatCall();
    ChatCall(const ChatCall&) = delete;
    ChatCall& operator=(const ChatCall&) = delete;

    // Stops the call: no callback runs after this. Unless the answer was read to its end, the connection to
    // the model's server is closed, so that the server stops working on a question nobody waits for.
    // Destroying the call does the same.
    void cancel();
    // The answer is whole ([DONE] came): read the rest of the body without reporting anything, so the
    // connection goes back to the pool for the next question, then call `done` (once, from the loop). A
    // server that does not end the body within 10 s has its connection closed instead.
    void drain(std::function<void()> done);
    // Reading the answer stops after the bytes being read now (the server is held back by its connection),
    // until resume. A call handed over to drain reads on.
    void pause();
    void resume();

    bool connected() const { return connected_; }
    std::size_t bytes_sent() const { return bytes_sent_; }

  private:
    enum class Body { none, stream, json, error };
    // What became of the call while a callback ran.
    enum class Went { on, handed_over, gone };

    template <class Slot, class... Args>
    Went report(Slot Events::*slot, Args&&... args);
    Went report_events(std::vector<StreamEvent>& events);
    Went report_request_sent();
    void got_head(const HttpHead& head);
    void got_piece(std::string_view piece);
    void got_end_of_body();
    void got_failure(const HttpFailure& failure);
    void finish_drain();
    void stop_reading();

    Loop& loop_;
    std::string host_;
    std::string config_path_;
    std::vector<std::string> secrets_;
    Events events_;
    std::unique_ptr<HttpFetch::Call> call_;
    UpstreamStreamReader reader_;
    Body body_ = Body::none;
    std::string whole_;  // the body of a non-2xx answer, or of a JSON one
    int status_ = 0;
    bool connected_ = false;
    bool request_sent_ = false;
    bool eof_ = false;
    bool handed_over_ = false;  // drain() was called
    std::function<void()> drained_;
    Timer drain_timer_;
    std::size_t bytes_sent_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace kiru::gateway
