#pragma once
// The page's calls as requests to kiru://app/call. A script message's text is converted twice on the UI
// thread (about a second for a 50 MB chat list each way); a request body crosses as bytes. The page sends
// the JSON text of a call's arguments as the body of one or more POST requests, each naming
//   s  its page session (the page's time origin: a reload starts a larger one),
//   n  the call's number within the session (0, 1, 2…),
//   c  the command,
//   l  the arguments' length in bytes,
//   p  this part's index and k the number of parts (a body of megabytes goes in parts of a few megabytes,
//      so that no single request holds the UI thread up for long while WebKit hands it over).
// Parts are read a piece at a time on the UI thread's loop, in order, into one buffer with room for the
// JSON readers' padding. Whole calls are run in the page's order (bridge::CallOrder). The answer is the
// body of the response to part 0; the other parts are answered {"v":null} once read. UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <webkit2/webkit2.h>

#include "bridge/call_order.hpp"
#include "bridge/reply.hpp"
#include "platform/glib/loop.hpp"

namespace kiru::gtk {

class CallRequests {
  public:
    // Runs one whole call, in its turn: command, argument text, and the Reply that answers it.
    using Run = std::function<void(std::string name, std::string args, bridge::Reply reply)>;

    // No call's arguments may be larger, nor all the calls being read at once together: a length the page
    // cannot mean is refused before anything is allocated for it.
    static constexpr std::uint64_t max_call_bytes = std::uint64_t{1} << 30;
    static constexpr std::uint64_t max_in_flight_bytes = std::uint64_t{2} << 30;

    // `post` hands tasks to the UI thread: Replies settled on a worker settle through it.
    CallRequests(Run run, bridge::Reply::Post post) : run_(std::move(run)), post_(std::move(post)) {}
    CallRequests(const CallRequests&) = delete;
    CallRequests& operator=(const CallRequests&) = delete;

    // Takes one request, and answers it exactly once whatever happens. `refusal`, when set, is answered at
    // once (the request is not from the page).
    void take(WebKitURISchemeRequest* request, std::optional<std::string> refusal) noexcept;

    // The page could not send call `seq` of its session: later calls need not wait for it, and should it
    // still come it is refused.
    void skip(double session, std::uint64_t seq) noexcept;

    // The page is being replaced (a reload, or its web process died): the call order starts afresh.
    void new_page() noexcept;

    // The largest whole number a double holds exactly (the page's numbers are JavaScript numbers).
    static constexpr std::uint64_t max_exact = std::uint64_t{1} << 53;

  private:
    struct Incoming;
    class Pending;
    using Key = std::pair<double, std::uint64_t>;

    void accept(const std::shared_ptr<Pending>& request, std::shared_ptr<Incoming>& call);
    void pump(const std::shared_ptr<Incoming>& call);
    void part_read(const std::shared_ptr<Incoming>& call, const std::shared_ptr<Pending>& request,
                   std::uint64_t part, const char* failure);
    const char* grow(Incoming& call, std::size_t capacity);
    void watch(const std::shared_ptr<Incoming>& call);
    void fail(const std::shared_ptr<Incoming>& call, const std::string& reason) noexcept;
    void forget(Incoming& call) noexcept;
    void rearm() noexcept;

    Run run_;
    bridge::Reply::Post post_;
    bridge::CallOrder order_;
    glib::Timer order_timer_;  // armed for the order's next deadline
    std::map<Key, std::shared_ptr<Incoming>> incoming_;
    std::uint64_t in_flight_ = 0;  // room held for the calls in incoming_
};

}  // namespace kiru::gtk
