#include "platform/win32/call_requests.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "platform/win32/guarded.hpp"

namespace kiru::win32 {

std::string answer_body(bridge::Answer answer) {
    if (answer.kind == bridge::Answer::Kind::raw_json) {
        std::string body;
        body.reserve(answer.text.size() + 6);
        body.append("{\"v\":").append(answer.text).append("}");
        return body;
    }
    return bridge::encode_answer(answer);
}

StreamRequest::StreamRequest(ComPtr<IStream> body, Respond respond, bridge::Reply::Post post)
    : body_(std::move(body)), respond_(std::move(respond)), post_(std::move(post)) {}

StreamRequest::~StreamRequest() {
    if (!answered_) answer(bridge::Answer::reject("the call was dropped before it was answered"));
}

void StreamRequest::answer(bridge::Answer answer) noexcept {
    if (answered_) return;
    answered_ = true;
    guarded("answering a call", [&] {
        std::string body;
        try {
            body = answer_body(std::move(answer));
        } catch (const std::exception&) {
            body = bridge::encode_answer(bridge::Answer::reject("the answer could not be sent"));
        }
        respond_(std::move(body));
    });
    respond_ = nullptr;
}

bool StreamRequest::open_body() {
    opened_ = static_cast<bool>(body_);
    return opened_;
}

void StreamRequest::read(std::span<char> into, Read done) {
    std::optional<std::size_t> count;
    if (opened_) {
        ULONG want = static_cast<ULONG>(std::min<std::size_t>(into.size(), ULONG_MAX));
        ULONG got = 0;
        // S_FALSE: fewer bytes than asked, the end of the stream.
        HRESULT hr = body_->Read(into.data(), want, &got);
        if (SUCCEEDED(hr) && got <= want) count = got;
    }
    post_([done = std::move(done), count] { done(count); });
}

CallRequests::CallRequests(Run run, bridge::Reply::Post post, PostAfter post_after)
    : post_(post), post_after_(std::move(post_after)), calls_(std::move(run), post, [this] { rearm(); }) {}

void CallRequests::take(std::shared_ptr<StreamRequest> request, std::string_view method, std::string_view uri,
                        std::optional<std::string> refusal) noexcept {
    guarded("taking a call", [&] {
        try {
            if (refusal) {
                request->answer(bridge::Answer::reject(std::move(*refusal)));
            } else {
                calls_.take(request, bridge::parse_call_query(method, uri));
            }
        } catch (const std::exception& e) {
            request->answer(bridge::Answer::reject(std::string("the call could not be taken: ") + e.what()));
        }
    });
    rearm();
}

void CallRequests::skip(double session, std::uint64_t seq) noexcept {
    guarded("skipping a call", [&] { calls_.skip(session, seq); });
    rearm();
}

void CallRequests::new_page() noexcept {
    guarded("starting a new page", [&] { calls_.new_page(); });
    rearm();
}

void CallRequests::rearm() noexcept {
    guarded("calls that stalled or never came", [&] {
        auto due = calls_.deadline();
        if (due == armed_for_) return;
        const std::uint64_t generation = ++generation_;
        armed_for_ = due;
        if (!due) return;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        post_after_(
            std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(1), std::chrono::hours(1)),
            [weak = std::weak_ptr<CallRequests*>(self_), generation] {
                auto alive = weak.lock();
                if (!alive) return;
                CallRequests& self = **alive;
                if (self.generation_ != generation) return;
                self.armed_for_.reset();
                guarded("calls that stalled or never came", [&] { self.calls_.tick(); });
                self.rearm();
            });
    });
}

}  // namespace kiru::win32
