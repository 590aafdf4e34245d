#include "bridge/reply.hpp"

#include "codec/json_text.hpp"

namespace kiru::bridge {

nlohmann::json ok_answer() {
    return nlohmann::json{{"ok", true}};
}

nlohmann::json failure_answer(std::string text) {
    return nlohmann::json{{"error", std::move(text)}, {"ok", false}};
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) reject("the call was dropped");
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) settle(Answer::reject("the call was dropped before it was answered"));
}

void Reply::settle(Answer answer) {
    if (!sink_) return;
    auto sink = std::exchange(sink_, nullptr);
    sink(std::move(answer));
}

std::string encode_answer(const Answer& answer) {
    switch (answer.kind) {
        case Answer::Kind::value:
            return "{\"v\":" + codec::dump_compact(answer.value) + "}";
        case Answer::Kind::raw_json:
            return "{\"v\":" + answer.text + "}";
        case Answer::Kind::rejection:
            return "{\"e\":" + codec::dump_compact(nlohmann::json(answer.text)) + "}";
    }
    return "{\"e\":\"internal error\"}";
}

}  // namespace kiru::bridge
