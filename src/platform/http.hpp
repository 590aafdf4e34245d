#pragma once
// The HTTP client as the relay sees it: one POST in, one outcome out. A libcurl backend runs the program's
// requests; the tests run that same backend against servers of their own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kiru::platform {

struct HttpOutcome {
    enum class Stage {
        answered,        // a response came whole: status and body
        request_failed,  // nothing usable arrived: no final response head
        body_failed,     // the final response head came (status set) but its body did not arrive whole
        cancelled,       // given up at its asker's request (HttpCancel), whatever had arrived
    };
    Stage stage = Stage::request_failed;
    long status = 0;
    std::string body;
    // For the failures: the client's one-line description, such as
    // "error sending request for url (https://host/api/chat)" or "error decoding response body".
    std::string description;
};

// Asks a request to be given up. Shared by whoever may ask (any thread) and the client that carries the
// request, which registers how to wake itself while the request is in flight.
class HttpCancel {
  public:
    // Any thread; idempotent. The request ends as Stage::cancelled unless its outcome was already on its way.
    void cancel() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (requested_.exchange(true)) return;
            wake = waker_;
        }
        if (wake) wake();
    }
    bool requested() const { return requested_.load(); }

    // The client's side: `wake` is called (on the cancelling thread) when cancel() comes later; cleared with
    // an empty function once the request has ended, so that nothing reaches a client that may be gone.
    void set_waker(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(wake);
    }

  private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::function<void()> waker_;  // guarded by mutex_
};

class HttpClient {
  public:
    using Done = std::function<void(HttpOutcome)>;
    // Takes the body of a final response with a status from 200 to 299 a piece at a time, as it arrives.
    using BodySink = std::function<void(std::string_view bytes)>;
    virtual ~HttpClient() = default;

    // Any thread; returns at once. Sends one POST of `body` with this content type and calls `done` exactly
    // once with its outcome, on the client's own worker thread (never inside post itself).
    virtual void post(std::string url, std::string content_type, std::string body, Done done) = 0;

    // The same, except that the body of a final response with a 2xx status goes to `sink` as it arrives,
    // on the client's worker thread and before `done`, and is not kept: such an outcome's body is empty.
    // Every other body (an error status's) is collected in the outcome as post() does; a redirect's own
    // body reaches neither. The sink gets bytes exactly as received; a body that then breaks off, or a sink
    // that throws, ends as Stage::body_failed. `cancel` (may be null) gives the request up: its connection is
    // closed and `done` gets Stage::cancelled. This fallback hands a client's whole body over at the end and
    // cannot give a request up before it has ended; its outcome is then Stage::cancelled all the same.
    virtual void post_streaming(std::string url, std::string content_type, std::string body, BodySink sink,
                                Done done, std::shared_ptr<HttpCancel> cancel) {
        post(std::move(url), std::move(content_type), std::move(body),
             [sink = std::move(sink), done = std::move(done),
              cancel = std::move(cancel)](HttpOutcome outcome) mutable {
                 if (cancel && cancel->requested()) {
                     done(HttpOutcome{HttpOutcome::Stage::cancelled, outcome.status, {}, "cancelled"});
                     return;
                 }
                 if (sink && outcome.stage == HttpOutcome::Stage::answered && outcome.status >= 200 &&
                     outcome.status <= 299) {
                     try {
                         sink(outcome.body);
                         outcome.body.clear();
                     } catch (...) {
                         outcome = {HttpOutcome::Stage::body_failed,
                                    outcome.status,
                                    {},
                                    "error decoding response body"};
                     }
                 }
                 done(std::move(outcome));
             });
    }
};

}  // namespace kiru::platform
