/*
 * Passes the page's calls to the command table and reads its notices of calls it could not send.
 * The first call after a load also shows that the page is listening, and releases the tasks held
 * until then.
 */
#include "platform/win32/bridge_host.hpp"

#include <cmath>
#include <utility>

#include "bridge/call_assembly.hpp"
#include "codec/json_text.hpp"
#include "platform/win32/guarded.hpp"

namespace kiru::win32 {

// {"skip":7,"session":2} gives seq 7 and session 2; {"skip":7} alone gives session -1;
// {"skip":1.5} gives nothing.
std::optional<SkipNotice> parse_skip_notice(std::string_view message) {
    auto parsed = codec::parse(message);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto skip = parsed->find("skip");
    if (skip == parsed->end() || !skip->is_number()) return std::nullopt;
    const double n = skip->get<double>();
    if (!std::isfinite(n) || n < 0 || std::trunc(n) != n || n > static_cast<double>(bridge::max_exact))
        return std::nullopt;
    SkipNotice notice{.session = -1, .seq = static_cast<std::uint64_t>(n)};
    auto session = parsed->find("session");
    if (session != parsed->end() && session->is_number()) {
        const double s = session->get<double>();
        if (std::isfinite(s) && s >= 0) notice.session = s;
    }
    return notice;
}

BridgeHost::BridgeHost(bridge::Reply::Post post, CallRequests::PostAfter post_after)
    : calls_([this](std::string name, std::string args,
                    bridge::Reply reply) { run_call(std::move(name), std::move(args), std::move(reply)); },
             std::move(post), std::move(post_after)) {}

void BridgeHost::run_call(std::string name, std::string args, bridge::Reply reply) {
    if (!table_) {
        reply.reject("Command " + name + " not found");
    } else {
        table_->dispatch(name, std::move(args), std::move(reply));
    }
    // The first call is dispatched before the waiting tasks run, and counts even when its command
    // is unknown.
    if (page_called_) return;
    page_called_ = true;
    // The list is moved out and the flag already set, so a task that registers another has it run
    // at once and does not change the list being walked.
    auto waiting = std::move(waiting_for_page_);
    waiting_for_page_.clear();
    for (auto& task : waiting) guarded("a task waiting for the page", task);
}

void BridgeHost::when_page_listens(std::function<void()> task) {
    if (page_called_) return guarded("a task waiting for the page", task);
    waiting_for_page_.push_back(std::move(task));
}

}  // namespace kiru::win32
