#include "bridge/call_order.hpp"

#include <utility>

namespace kiru::bridge {

void CallOrder::arrive(double session, std::uint64_t seq, std::function<void()> call) {
    if (session < session_) {
        if (call) call();
        return;
    }
    if (session > session_) {
        flush();
        session_ = session;
        next_ = 0;
    }
    if (seq < next_) {
        // Already given up on (skipped) or a repeat: late, but never lost.
        if (call) call();
        return;
    }
    waiting_.emplace(seq, std::move(call));
    // A call may make the page call again at once; take each one out of the map before running it.
    while (!waiting_.empty() && waiting_.begin()->first == next_) {
        auto ready = std::move(waiting_.begin()->second);
        waiting_.erase(waiting_.begin());
        ++next_;
        if (ready) ready();
    }
}

void CallOrder::skip(double session, std::uint64_t seq) {
    arrive(session, seq, nullptr);
}

void CallOrder::flush() {
    auto left = std::move(waiting_);
    waiting_.clear();
    for (auto& [seq, call] : left) {
        if (call) call();
    }
}

}  // namespace kiru::bridge
