/*
 * Settles a page call once and writes its answer as text for the page. Resolving, rejecting and
 * dropping all go through Reply::settle, which takes the sink out, so a later attempt finds none
 * and returns. The sink runs at once, unless the Reply has a post_ and the caller is not on the
 * home_ thread; then it is posted.
 */
#include "bridge/reply.hpp"

#include "codec/json_text.hpp"

namespace kiru::bridge {

nlohmann::json call_json(const CallId& call) {
    return nlohmann::json{{"n", call.number}, {"s", call.session}};
}

nlohmann::json ok_answer() {
    return nlohmann::json{{"ok", true}};
}

nlohmann::json failure_answer(std::string text) {
    return nlohmann::json{{"error", std::move(text)}, {"ok", false}};
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call still held here is rejected before its sink is overwritten, else it would go
        // unanswered.
        drop("the call was dropped");
        sink_ = std::exchange(other.sink_, nullptr);
        post_ = std::exchange(other.post_, nullptr);
        home_ = other.home_;
        call_ = other.call_;
    }
    return *this;
}

Reply::~Reply() {
    drop("the call was dropped before it was answered");
}

void Reply::drop(const char* reason) noexcept {
    if (!sink_) return;
    try {
        settle(Answer::reject(reason));
    } catch (...) {
        // Out of memory, or a sink that throws: nothing is left to tell the page with.
    }
}

void Reply::settle(Answer answer) {
    if (!sink_) return;
    // Both are taken out before the sink runs, so a sink that reaches this Reply again finds it
    // settled.
    auto sink = std::exchange(sink_, nullptr);
    auto post = std::exchange(post_, nullptr);
    if (post && std::this_thread::get_id() != home_) {
        post([sink = std::move(sink), answer = std::move(answer)]() mutable { sink(std::move(answer)); });
        return;
    }
    sink(std::move(answer));
}

void settle(Reply& reply, const Status& status) {
    if (status) {
        reply.resolve(ok_answer());
    } else {
        reply.reject(status.error());
    }
}

std::string encode_answer(const Answer& answer) {
    switch (answer.kind) {
        case Answer::Kind::value:
            return "{\"v\":" + codec::dump_compact(answer.value) + "}";
        // Inserted unchecked, so the text must be one complete JSON value.
        case Answer::Kind::raw_json:
            return "{\"v\":" + answer.text + "}";
        case Answer::Kind::rejection:
            return "{\"e\":" + codec::dump_compact(nlohmann::json(answer.text)) + "}";
    }
    return "{\"e\":\"internal error\"}";
}

}  // namespace kiru::bridge
