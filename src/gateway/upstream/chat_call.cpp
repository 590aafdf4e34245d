#include "gateway/upstream/chat_call.hpp"

#include <utility>

#include "codec/ascii.hpp"

namespace kiru::gateway {

namespace {

// An error body is a message for a person; a whole completion in one JSON object is one answer.
constexpr std::size_t max_error_body = std::size_t{1} << 20;
constexpr std::size_t max_json_body = std::size_t{32} << 20;
// After [DONE], the rest of a body is read out so the connection can serve the next question; a server
// that never ends it is not waited for.
constexpr std::chrono::milliseconds drain_limit{10'000};

// application/json, with or without parameters, in any case; or a JSON-based type (…+json).
bool is_json_type(const std::optional<std::string>& header) {
    if (!header) return false;
    std::string_view type(*header);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && codec::is_ascii_space(type.back())) type.remove_suffix(1);
    while (!type.empty() && codec::is_ascii_space(type.front())) type.remove_prefix(1);
    std::string lower(type);
    for (char& c : lower) c = codec::ascii_lower(c);
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

bool looks_like_stream(std::string_view body) {
    auto start = body.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && body.substr(start).starts_with("data:");
}

}  // namespace

template <class Slot, class... Args>
ChatCall::Went ChatCall::report(Slot Events::*slot, Args&&... args) {
    if (!*alive_) return Went::gone;
    if (handed_over_) return Went::handed_over;
    // A copy: the callback may clear the slots (drain) or destroy the call while it runs.
    auto callback = events_.*slot;
    std::shared_ptr<bool> alive = alive_;
    if (callback) callback(std::forward<Args>(args)...);
    if (!*alive) return Went::gone;
    return handed_over_ ? Went::handed_over : Went::on;
}

ChatCall::ChatCall(HttpFetch& http, Loop& loop, const Api& api, std::string body, const Settings& settings,
                   Events events)
    : loop_(loop),
      host_(url_host(api.url)),
      config_path_(settings.config_path),
      secrets_(configured_keys(settings)),
      events_(std::move(events)),
      drain_timer_(loop),
      alive_(std::make_shared<bool>(true)) {
    if (!api.api_key.empty()) secrets_.push_back(api.api_key);
    HttpRequest request;
    request.method = "POST";
    request.url = join_url(api.url, "/chat/completions");
    authorize(request, api.api_key);
    request.peer = upstream_peer(settings);
    // A question is safe to send on a kept connection (one the server closed meanwhile is retried on a new
    // one before any answer came), and a TLS handshake per question costs hosted models hundreds of
    // milliseconds.
    request.reuse_connection = true;
    request.headers.emplace_back("Accept", "text/event-stream, application/json");
    bytes_sent_ = body.size();
    request.content_type = "application/json";
    request.body = std::move(body);
    HttpEvents on;
    on.on_connected = [this] { connected_ = true; };
    on.on_request_sent = [this] {
        if (!request_sent_) report_request_sent();
    };
    on.on_head = [this](HttpHead head) { got_head(head); };
    on.on_piece = [this](std::string_view piece) { got_piece(piece); };
    on.on_end = [this] { got_end_of_body(); };
    on.on_failed = [this](HttpFailure failure) { got_failure(failure); };
    call_ = http.start(std::move(request), std::move(on));
}

ChatCall::~ChatCall() {
    cancel();
}

void ChatCall::cancel() {
    *alive_ = false;
    drain_timer_.cancel();
    // A body read to its end has let its connection go back to the pool; any other is closed as the request
    // goes.
    call_.reset();
}

void ChatCall::pause() {
    if (call_ && !handed_over_) call_->pause();
}

void ChatCall::resume() {
    if (call_) call_->resume();
}

void ChatCall::drain(std::function<void()> done) {
    handed_over_ = true;
    // Safe from inside a callback: each runs from a copy of its slot.
    events_ = {};
    drained_ = std::move(done);
    // Only the end is wanted now, as soon as it comes.
    resume();
    if (eof_ || !call_ || body_ == Body::none || !*alive_) {
        loop_.post("a drained answer", [alive = alive_, this] {
            if (*alive) finish_drain();
        });
        return;
    }
    drain_timer_.start(drain_limit, "draining an answer", [this] {
        cancel();
        finish_drain();
    });
}

void ChatCall::finish_drain() {
    drain_timer_.cancel();
    auto done = std::move(drained_);
    drained_ = nullptr;
    // The owner may destroy this call from `done`: nothing here is touched after it.
    if (done) done();
}

ChatCall::Went ChatCall::report_events(std::vector<StreamEvent>& events) {
    for (auto& e : events) {
        if (e.kind != StreamEvent::Kind::error) continue;
        e.text = redact_secrets(e.text, secrets_);
        e.code = redact_secrets(e.code, secrets_);
    }
    return report(&Events::on_events, events);
}

ChatCall::Went ChatCall::report_request_sent() {
    if (request_sent_) return Went::on;
    request_sent_ = true;
    return report(&Events::on_request_sent);
}

void ChatCall::got_failure(const HttpFailure& failure) {
    if (body_ == Body::none) {
        // No response came.
        if (failure.bad_url) {
            report(&Events::on_no_response, unreadable_model_url(config_path_));
            return;
        }
        if (const HttpPeer peer = call_->peer(); peer.refused) {
            report(&Events::on_no_response, stranger_server(peer.where, peer.owner, config_path_));
            return;
        }
        if (failure.cancelled) return;
        report(&Events::on_no_response, unreachable(host_, describe_error(failure, secrets_), config_path_));
        return;
    }
    if (handed_over_) {
        finish_drain();
        return;
    }
    if (failure.cancelled) return;
    if (body_ == Body::error) {
        // The error body broke off: what came is all the user gets.
        report(&Events::on_failed_status, status_, redact_secrets(whole_, secrets_));
    } else {
        report(&Events::on_end, describe_error(failure, secrets_));
    }
}

void ChatCall::got_head(const HttpHead& head) {
    status_ = head.status;
    if (is_redirect(status_)) {
        // Whatever the other place would say is not the model's answer; the connection goes with the call.
        call_.reset();
        report(&Events::on_no_response, redirected());
        return;
    }
    if (is_success(status_))
        body_ = is_json_type(header_value(head.headers, "Content-Type")) ? Body::json : Body::stream;
    else
        body_ = Body::error;
    // Each report may end the call; a call handed over to drain reads on, reporting nothing.
    Went went = report_request_sent();
    if (went == Went::on) went = report(&Events::on_activity);
    if (went == Went::on) report(&Events::on_head);
}

void ChatCall::stop_reading() {
    // Letting the request go closes its connection now.
    call_.reset();
}

void ChatCall::got_piece(std::string_view piece) {
    // Draining: only the end matters.
    if (handed_over_) return;
    Went went = report(&Events::on_activity);
    if (went == Went::gone) return;
    if (went == Went::on && body_ == Body::stream) {
        std::vector<StreamEvent> events;
        reader_.feed(piece, events);
        if (!events.empty()) report_events(events);
    } else if (went == Went::on) {
        const std::size_t cap = body_ == Body::json ? max_json_body : max_error_body;
        if (whole_.size() + piece.size() > cap) {
            whole_.append(piece.substr(0, cap - whole_.size()));
            stop_reading();
            if (body_ == Body::error)
                report(&Events::on_failed_status, status_, redact_secrets(whole_, secrets_));
            else
                report(&Events::on_end, "ответ сервера модели больше " + megabytes(cap));
            return;
        }
        whole_.append(piece);
    }
}

void ChatCall::got_end_of_body() {
    eof_ = true;
    if (handed_over_) {
        finish_drain();
        return;
    }
    switch (body_) {
        case Body::stream: {
            std::vector<StreamEvent> events;
            reader_.finish(events);
            if (!events.empty() && report_events(events) != Went::on) return;
            report(&Events::on_end, std::string());
            return;
        }
        case Body::json: {
            std::string body = std::move(whole_);
            auto events = read_completion_body(body);
            if (events.empty() && looks_like_stream(body)) {
                // A stream under the wrong type.
                UpstreamStreamReader reader;
                reader.feed(body, events);
                reader.finish(events);
                if (!events.empty() && report_events(events) != Went::on) return;
                report(&Events::on_end, std::string());
                return;
            }
            if (events.empty()) {
                report(&Events::on_end, std::string("ответ сервера модели не читается"));
                return;
            }
            // One JSON object that parsed is a whole answer.
            events.push_back({StreamEvent::Kind::done, {}, {}});
            if (report_events(events) != Went::on) return;
            report(&Events::on_end, std::string());
            return;
        }
        case Body::error:
        case Body::none:
            report(&Events::on_failed_status, status_, redact_secrets(whole_, secrets_));
            return;
    }
}

}  // namespace kiru::gateway
