/*
 * Reads one HTTP answer into a single Fetched, within a size limit and a time limit. The call's
 * events fill in the status, the body or an error, and every ending, from a redirect to a
 * time-out, passes through one finish step that stops the timer, drops the call and then runs the
 * callback. The caller owns the returned request and cancels it by dropping it. The helpers around
 * it attach the key and put failures into words.
 */
#include "gateway/upstream/fetch.hpp"

#include "codec/ascii.hpp"
#include "codec/text.hpp"
#include "gateway/translation/upstream_errors.hpp"

namespace kiru::gateway {

namespace {

// One request read to its end. The owner holds it; the events find it through `self`, which may go while
// any of them runs (the owner drops the request from `done`).
class Whole final : public Loop::Pending {
  public:
    Whole(Loop& loop, std::size_t limit, std::function<void(Fetched)> done)
        : limit_(limit), timer_(loop), done_(std::move(done)) {}

    // The handlers capture `this`, so the object has to stay at one address while the call runs;
    // the unique_ptr that fetch returns sees to that.
    void start(const std::function<std::unique_ptr<HttpFetch::Call>(HttpEvents)>& begin,
               std::chrono::milliseconds timeout) {
        HttpEvents events;
        events.on_head = [this](HttpHead head) {
            result_.status = head.status;
            // Ends at the head, leaving the 3xx status with an empty body and no error, so callers
            // have to test for a redirect themselves.
            if (is_redirect(result_.status)) finish();
        };
        events.on_piece = [this](std::string_view piece) {
            // Tested before appending, so the body never grows past the limit. With a limit of 100
            // and 90 bytes held, a piece of 10 fits, while one of 20 ends the request with the 90
            // kept and the error set.
            if (result_.body.size() + piece.size() > limit_) {
                result_.error = "ответ больше " + megabytes(limit_);
                finish();
                return;
            }
            result_.body.append(piece);
        };
        events.on_end = [this] { finish(); };
        events.on_failed = [this](HttpFailure failure) {
            result_.cancelled = failure.cancelled;
            // The peer is read here because finish() drops the call. An unreadable URL decides the
            // error text first, then a refused peer, then the library's message.
            const HttpPeer peer = call_->peer();
            result_.stranger = peer.refused;
            result_.bad_url = failure.bad_url;
            if (failure.bad_url)
                result_.error = "адрес не читается";
            else
                result_.error = peer.refused ? refusal_text(peer) : describe_error(failure);
            finish();
        };
        call_ = begin(std::move(events));
        // The limit spans the whole request, body included, not just the connection. Whatever
        // status and body came before it stay in the result.
        if (timeout.count() > 0) {
            timer_.start(timeout, "a request's time-out", [this] {
                result_.timed_out = true;
                result_.cancelled = true;
                result_.error = "нет ответа вовремя";
                finish();
            });
        }
    }

  private:
    void finish() {
        timer_.cancel();
        // The owner can only be asked for while the call still exists.
        if (call_) result_.owner = call_->peer().owner;
        // Let go before its end, the request closes its connection: nothing half-read goes back to the pool.
        call_.reset();
        // Moved to a local so that the callback outlives this object if it drops the request. A
        // moved-from std::function has no specified content, hence the explicit null, which makes
        // a second finish() report nothing.
        auto done = std::move(done_);
        done_ = nullptr;
        // `done` may drop this request: nothing here is touched after it.
        if (done) done(std::move(result_));
    }

    std::size_t limit_;
    Timer timer_;
    std::function<void(Fetched)> done_;
    std::unique_ptr<HttpFetch::Call> call_;
    Fetched result_;
};

}  // namespace

void authorize(HttpRequest& request, const std::string& api_key) {
    if (api_key.empty()) return;
    // Removes any Authorization header already there, in whatever case, so that the request
    // carries just one. With an empty key the headers stay as they were.
    std::erase_if(request.headers,
                  [](const auto& h) { return codec::ascii_iequals(h.first, "Authorization"); });
    request.headers.emplace_back("Authorization", "Bearer " + api_key);
}

std::vector<std::string> configured_keys(const Settings& settings) {
    std::vector<std::string> keys;
    // Empty keys are left out, as they hold nothing to hide. A key set for both services is listed
    // twice.
    for (const std::string* key : {&settings.upstream.api_key, &settings.transcription.api_key}) {
        if (!key->empty()) keys.push_back(*key);
    }
    return keys;
}

std::string describe_error(const HttpFailure& failure, const std::vector<std::string>& secrets) {
    if (failure.message.empty()) return "неизвестная ошибка";
    std::string text = redact_secrets(failure.message, secrets);
    // Each break character becomes one space, so "\r\n" turns into two.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string refusal_text(const HttpPeer& peer) {
    const std::string where = peer.where.empty() ? std::string("a local server") : peer.where;
    // An owner that is known gives the uid; without one the text says only that it could not be
    // told.
    if (peer.owner)
        return where + " is run by uid " + std::to_string(*peer.owner) +
               ", another user; nothing was sent to it";
    return "who runs " + where + " could not be told; nothing was sent to it";
}

// Rounds down to whole units of 2^20 bytes: 16777216 gives 16, and anything below 1048576 gives 0.
std::string megabytes(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " МБ";
}

std::string join_url(std::string_view base, std::string_view path) {
    return codec::without_trailing_slash(std::string(base)) + std::string(path);
}

std::unique_ptr<Loop::Pending> fetch(HttpFetch& http, Loop& loop, HttpRequest request, std::size_t limit,
                                     std::chrono::milliseconds timeout, std::function<void(Fetched)> done) {
    // The lambda may hold `request` by reference and move from it because it is called once,
    // before this function returns.
    return fetch([&](HttpEvents events) { return http.start(std::move(request), std::move(events)); }, loop,
                 limit, timeout, std::move(done));
}

std::unique_ptr<Loop::Pending> fetch(const std::function<std::unique_ptr<HttpFetch::Call>(HttpEvents)>& start,
                                     Loop& loop, std::size_t limit, std::chrono::milliseconds timeout,
                                     std::function<void(Fetched)> done) {
    auto whole = std::make_unique<Whole>(loop, limit, std::move(done));
    whole->start(start, timeout);
    return whole;
}

}  // namespace kiru::gateway
