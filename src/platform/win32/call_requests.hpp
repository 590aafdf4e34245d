#pragma once
// The page's calls as requests to https://app.kiru.localhost/call, read out of WebView2 into
// bridge::CallAssembly, which puts them together and in the page's order (the protocol is described there),
// and answered through it: the answer is the body of the response to part 0. No WebView2 types here: a
// request is its body's IStream and the way its answer goes back. UI thread only.

#include <objidl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/call_assembly.hpp"
#include "bridge/reply.hpp"
#include "support/win32/handle.hpp"

namespace kiru::win32 {

// One request of the page's over an IStream body, answered exactly once whichever path gets there first;
// dropped unanswered, it is refused. Its body is read a piece at a time, each piece's end handed back through
// the loop, never from inside read().
class StreamRequest final : public bridge::CallAssembly::Request {
  public:
    // Sends the answer's body (the answer's wire form) as the response; called once, on the UI thread.
    using Respond = std::function<void(std::string body)>;

    StreamRequest(ComPtr<IStream> body, Respond respond, bridge::Reply::Post post);
    ~StreamRequest() override;
    StreamRequest(const StreamRequest&) = delete;
    StreamRequest& operator=(const StreamRequest&) = delete;

    void answer(bridge::Answer answer) noexcept override;
    bool open_body() override;
    void read(std::span<char> into, Read done) override;

    bool answered() const { return answered_; }

  private:
    ComPtr<IStream> body_;
    bool opened_ = false;
    Respond respond_;
    bridge::Reply::Post post_;
    bool answered_ = false;
};

// The answer's body as the page's bridge script reads it; a stored chat list travels as it is, inside the
// envelope.
std::string answer_body(bridge::Answer answer);

class CallRequests {
  public:
    using Run = bridge::CallAssembly::Run;
    // Runs the task on the UI thread once the delay has passed (Shell::post_after).
    using PostAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    CallRequests(Run run, bridge::Reply::Post post, PostAfter post_after);
    CallRequests(const CallRequests&) = delete;
    CallRequests& operator=(const CallRequests&) = delete;

    // Takes one request, and answers it exactly once whatever happens. `refusal`, when set, is answered at
    // once (the request is not from the page).
    void take(std::shared_ptr<StreamRequest> request, std::string_view method, std::string_view uri,
              std::optional<std::string> refusal) noexcept;
    void skip(double session, std::uint64_t seq) noexcept;
    void new_page() noexcept;

  private:
    void rearm() noexcept;

    bridge::Reply::Post post_;
    PostAfter post_after_;
    bridge::CallAssembly calls_;
    // The timer for the calls' next deadline: a timed task that finds another generation does nothing.
    std::uint64_t generation_ = 0;
    std::optional<bridge::CallAssembly::TimePoint> armed_for_;
    // Tells the timed tasks still waiting that this object is gone.
    std::shared_ptr<CallRequests*> self_ = std::make_shared<CallRequests*>(this);
};

}  // namespace kiru::win32
