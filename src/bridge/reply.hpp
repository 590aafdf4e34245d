#pragma once
// The answer to one page call, and the handle that settles that call exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kiru::bridge {

struct Answer {
    enum class Kind { value, raw_json, rejection };
    Kind kind = Kind::value;
    nlohmann::json value;  // Kind::value
    std::string text;      // Kind::raw_json: a complete JSON text; Kind::rejection: the reason

    static Answer resolve(nlohmann::json v) { return {Kind::value, std::move(v), {}}; }
    // For answers that already exist as JSON text (a stored file): no parse and re-write on the UI thread.
    static Answer resolve_raw(std::string json_text) {
        return {Kind::raw_json, nullptr, std::move(json_text)};
    }
    static Answer reject(std::string reason) { return {Kind::rejection, nullptr, std::move(reason)}; }

    bool rejected() const { return kind == Kind::rejection; }
};

// A page call as the page itself numbers them: its page session (a reload starts a new one) and the call's
// number within it. Host events about a call name it this way, so that the page can tell its own calls from
// older ones and from those of a page it replaced.
struct CallId {
    double session = 0;
    std::uint64_t number = 0;
};
// {"n": number, "s": session}
nlohmann::json call_json(const CallId& call);

// {"ok": true}
nlohmann::json ok_answer();
// {"error": text, "ok": false}
nlohmann::json failure_answer(std::string text);

// Settles one page call. Move-only; the first settle wins and later ones are ignored. A Reply dropped
// without being settled rejects its call, so no page promise is ever left hanging.
// Thread rule: the page's channel makes Replies on the UI thread with a Post, and their sink runs there
// whichever thread settles or drops them (a worker that throws while it holds one drops it there).
// Workers still hand their answers back through Shell::post, so that nothing else of a call is touched
// off the UI thread.
class Reply {
  public:
    using Sink = std::function<void(Answer)>;
    // Runs a task on the UI thread later (Shell::post); callable from any thread.
    using Post = std::function<void(std::function<void()>)>;

    Reply() = default;
    // The sink runs on whichever thread settles the Reply.
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    // The sink runs on the thread that made the Reply: settled on another one, it is posted there.
    Reply(Sink sink, Post post)
        : sink_(std::move(sink)), post_(std::move(post)), home_(std::this_thread::get_id()) {}
    Reply(Reply&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)),
          post_(std::exchange(other.post_, nullptr)),
          home_(other.home_),
          call_(other.call_) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void settle(Answer answer);
    void resolve(nlohmann::json value) { settle(Answer::resolve(std::move(value))); }
    void reject(std::string reason) { settle(Answer::reject(std::move(reason))); }
    bool pending() const { return static_cast<bool>(sink_); }

    // The page call this Reply answers, when its channel knows it (the page's calls over kiru://app/call).
    void set_call(CallId call) { call_ = call; }
    const std::optional<CallId>& call() const { return call_; }

  private:
    void drop(const char* reason) noexcept;

    Sink sink_;
    Post post_;
    std::thread::id home_;
    std::optional<CallId> call_;
};

// {"ok": true} for a success, the rejection of the failure's text otherwise.
void settle(Reply& reply, const Status& status);

// A Reply that several owners hand on (a worker's task and its completion); the last one to go settles or
// drops it.
using SharedReply = std::shared_ptr<Reply>;
inline SharedReply share(Reply reply) {
    return std::make_shared<Reply>(std::move(reply));
}

// The wire form of an answer for the page's bridge script: {"v":<value>} or {"e":"<reason>"}.
std::string encode_answer(const Answer& answer);

}  // namespace kiru::bridge
