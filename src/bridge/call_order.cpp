#include "bridge/call_order.hpp"

#include <algorithm>
#include <utility>

namespace kiru::bridge {

CallOrder::Session CallOrder::enter(double session) {
    if (session < session_ || ended_.count(session)) return Session::earlier;
    if (session > session_) begin(session);
    return Session::current;
}

void CallOrder::begin(double session) {
    // The previous page is gone: what it left waiting runs now, in order, and its gaps are given up. The new
    // session is set up first, so that a call made meanwhile finds it.
    auto left = std::move(waiting_);
    waiting_.clear();
    expected_.clear();
    session_ = session;
    next_ = 0;
    for (auto& [seq, waiting] : left) {
        if (waiting.call) waiting.call();
    }
}

void CallOrder::new_page() {
    if (session_ >= 0) ended_.insert(session_);
    begin(-1);
}

Status CallOrder::admissible(double session, std::uint64_t seq) {
    if (enter(session) == Session::earlier) {
        return make_error("the call came after its page had been replaced, so it was not run");
    }
    auto it = waiting_.find(seq);
    if (seq < next_ || (it != waiting_.end() && !it->second.call)) {
        return make_error("the call came after it had been given up, so it was not run");
    }
    if (it != waiting_.end()) return make_error("the call came twice");
    return Status::success();
}

Status CallOrder::expect(double session, std::uint64_t seq) {
    if (auto ok = admissible(session, seq); !ok) return ok;
    expected_.insert(seq);
    return Status::success();
}

Status CallOrder::arrive(double session, std::uint64_t seq, std::function<void()> call) {
    if (auto ok = admissible(session, seq); !ok) return ok;
    expected_.erase(seq);
    if (!call) call = [] {};
    waiting_.emplace(seq, Waiting{std::move(call), clock_()});
    run_ready();
    return Status::success();
}

void CallOrder::skip(double session, std::uint64_t seq) {
    if (enter(session) == Session::earlier || seq < next_) return;
    expected_.erase(seq);
    // A call that came whole but that its page has since given up is dropped unrun (its reply rejects it).
    auto dropped = std::exchange(waiting_[seq], Waiting{{}, clock_()});
    run_ready();
}

std::optional<CallOrder::TimePoint> CallOrder::deadline() const {
    if (expected_.count(next_)) return std::nullopt;
    std::optional<TimePoint> oldest;
    for (const auto& [seq, waiting] : waiting_) {
        if (waiting.call && (!oldest || waiting.since < *oldest)) oldest = waiting.since;
    }
    if (!oldest) return std::nullopt;  // only skipped numbers: nothing is held up
    return *oldest + give_up_after;
}

void CallOrder::give_up_overdue() {
    for (auto due = deadline(); due && clock_() >= *due; due = deadline()) {
        ++next_;  // should it still come, it is refused
        run_ready();
    }
}

void CallOrder::run_ready() {
    // A call may make the page call again at once; take each one out of the map before running it.
    while (!waiting_.empty() && waiting_.begin()->first == next_) {
        auto ready = std::move(waiting_.begin()->second.call);
        waiting_.erase(waiting_.begin());
        ++next_;
        if (ready) ready();
    }
}

std::size_t CallOrder::waiting() const {
    return static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [](const auto& w) { return bool(w.second.call); }));
}

}  // namespace kiru::bridge
