#include "platform/gtk/call_requests.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "platform/gtk/owned.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

namespace {

// What the timer was doing, should it fail.
constexpr const char* timer_task = "calls that stalled or never came";

// Answers a call made over this channel: the answer's wire form as the response body.
void respond(WebKitURISchemeRequest* request, bridge::Answer answer) {
    auto stream = glib::adopt(g_memory_input_stream_new());
    auto* memory = G_MEMORY_INPUT_STREAM(stream.get());
    gint64 size = 0;
    auto add = [&](std::string text) {
        size += static_cast<gint64>(text.size());
        g_memory_input_stream_add_bytes(memory, glib::bytes_holding(std::move(text)).get());
    };
    // A stored chat list travels as it is, between the envelope's two ends, without a copy.
    if (answer.kind == bridge::Answer::Kind::raw_json) {
        add("{\"v\":");
        add(std::move(answer.text));
        add("}");
    } else {
        add(bridge::encode_answer(answer));
    }
    auto response = glib::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One request of the page's, answered exactly once whichever path gets there first; dropped unanswered, it
// is refused. Its body is read a piece at a time on the UI thread's loop, so that a body of megabytes never
// holds the window up for long.
class SchemeRequest final : public bridge::CallAssembly::Request {
  public:
    explicit SchemeRequest(WebKitURISchemeRequest* request) : request_(glib::retain(request)) {}
    ~SchemeRequest() override {
        if (!answered_) answer(bridge::Answer::reject("the call was dropped before it was answered"));
    }
    SchemeRequest(const SchemeRequest&) = delete;
    SchemeRequest& operator=(const SchemeRequest&) = delete;

    WebKitURISchemeRequest* get() const { return request_.get(); }

    void answer(bridge::Answer answer) noexcept override {
        if (answered_) return;
        answered_ = true;
        try {
            respond(request_.get(), std::move(answer));
            return;
        } catch (...) {
        }
        glib::ErrorPtr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the answer could not be sent"));
        webkit_uri_scheme_request_finish_error(request_.get(), error.get());
    }

    bool open_body() override {
        body_ = glib::adopt(webkit_uri_scheme_request_get_http_body(request_.get()));
        return static_cast<bool>(body_);
    }

    void read(std::span<char> into, Read done) override {
        // The read in progress owns `done`, and its callback takes it back; the stream is held by the read.
        auto lent = std::make_unique<Read>(std::move(done));
        g_input_stream_read_async(body_.get(), into.data(), into.size(), G_PRIORITY_DEFAULT, nullptr,
                                  &SchemeRequest::on_read, lent.get());
        lent.release();
    }

  private:
    static void on_read(GObject* source, GAsyncResult* result, gpointer lent) {
        std::unique_ptr<Read> done(static_cast<Read*>(lent));
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        glib::ErrorPtr owned(error);  // the short read says enough
        glib::guarded("reading a call", [&] {
            (*done)(n < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(n)));
        });
    }

    glib::ObjectPtr<WebKitURISchemeRequest> request_;
    glib::ObjectPtr<GInputStream> body_;
    bool answered_ = false;
};

}  // namespace

CallRequests::CallRequests(Run run, bridge::Reply::Post post)
    : calls_(std::move(run), std::move(post), [this] { rearm(); }) {}

void CallRequests::take(WebKitURISchemeRequest* request, std::optional<std::string> refusal) noexcept {
    std::shared_ptr<SchemeRequest> held;
    try {
        held = std::make_shared<SchemeRequest>(request);
        if (refusal) {
            held->answer(bridge::Answer::reject(std::move(*refusal)));
        } else {
            const char* method = webkit_uri_scheme_request_get_http_method(request);
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            calls_.take(held, bridge::parse_call_query(method ? method : "", uri ? uri : ""));
        }
    } catch (const std::exception& e) {
        glib::guarded("taking a call", [&] {
            auto reason = bridge::Answer::reject(std::string("the call could not be taken: ") + e.what());
            if (held) {
                held->answer(std::move(reason));
            } else {
                SchemeRequest(request).answer(std::move(reason));
            }
        });
    }
    rearm();
}

void CallRequests::skip(double session, std::uint64_t seq) noexcept {
    glib::guarded("skipping a call", [&] { calls_.skip(session, seq); });
    rearm();
}

void CallRequests::new_page() noexcept {
    glib::guarded("starting a new page", [&] { calls_.new_page(); });
    rearm();
}

void CallRequests::rearm() noexcept {
    timer_.cancel();
    auto due = calls_.deadline();
    if (!due) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    glib::guarded(timer_task, [&] {
        timer_.start(std::clamp<std::chrono::milliseconds>(wait, {}, std::chrono::hours(1)), timer_task,
                     [this] {
                         glib::guarded(timer_task, [&] { calls_.tick(); });
                         rearm();
                     });
    });
}

}  // namespace kiru::gtk
