#pragma once
// The page's calls put together from the requests that carry them, whatever engine hands them over. A script
// message's text is converted twice on the UI thread (about a second for a 50 MB chat list each way); a
// request body crosses as bytes. The page sends the JSON text of a call's arguments as the body of one or
// more POST requests to kiru://app/call, each naming
//   s  its page session (the page's time origin: a reload starts a larger one),
//   n  the call's number within the session (0, 1, 2…),
//   c  the command,
//   l  the arguments' length in bytes,
//   p  this part's index and k the number of parts (a body of megabytes goes in parts of a few megabytes,
//      so that no single request holds the UI thread up for long while the engine hands it over).
// Parts are read a piece at a time on the UI thread's loop, in order, into one buffer with room for the
// JSON readers' padding. Whole calls are run in the page's order (CallOrder). The answer is the body of the
// response to part 0; the other parts are answered {"v":null} once read.
//
// The engine's side (its requests, their bodies, its timer) comes in through Request and the wake-up; what
// is here names no platform. UI thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/call_order.hpp"
#include "bridge/reply.hpp"

namespace kiru::bridge {

// The largest whole number a double holds exactly (the page's numbers are JavaScript numbers).
inline constexpr std::uint64_t max_exact = std::uint64_t{1} << 53;

// What one request to kiru://app/call says of itself.
struct CallQuery {
    double session = 0;
    std::uint64_t seq = 0;
    std::string name;
    std::uint64_t length = 0;
    std::uint64_t part = 0;
    std::uint64_t parts = 1;
};

// Nothing unless the method is POST and the URI's query names a session (a finite number, not negative), a
// call number and a command, with whole numbers no larger than max_exact, a part within 1 to 65536 parts.
// The query is read as GLib's g_uri_parse_params reads it: key=value pairs between '&', percent-decoded
// strictly, each valid UTF-8 without NUL, the last of a repeated key winning.
std::optional<CallQuery> parse_call_query(std::string_view method, std::string_view uri);

class CallAssembly {
  public:
    // One request of the page's that carries a part of a call, as its engine hands it over.
    class Request {
      public:
        // The count of bytes read into the span, 0 at the body's end; nothing when the body could not be
        // read.
        using Read = std::function<void(std::optional<std::size_t> count)>;

        virtual ~Request() = default;
        // Answers the request; the first answer counts, later ones are ignored.
        virtual void answer(Answer answer) noexcept = 0;
        // Takes the request's body, if it has one; called once, when its part has been accepted.
        virtual bool open_body() = 0;
        // Reads the next bytes of the body into `into`; `done` runs later from the loop, never from inside
        // read. Should read throw, nothing was started.
        virtual void read(std::span<char> into, Read done) = 0;
    };

    // Runs one whole call, in its turn: command, argument text, and the Reply that answers it.
    using Run = std::function<void(std::string name, std::string args, Reply reply)>;
    using Clock = CallOrder::Clock;
    using TimePoint = CallOrder::TimePoint;

    // No call's arguments may be larger, nor all the calls being read at once together: a length the page
    // cannot mean is refused before anything is allocated for it.
    static constexpr std::uint64_t max_call_bytes = std::uint64_t{1} << 30;
    static constexpr std::uint64_t max_in_flight_bytes = std::uint64_t{2} << 30;
    // A call whose parts stop coming (its page went away mid-call, or a part was lost) is given up after this
    // long without progress, so that no request waits for ever: the same bound as for a number that never
    // comes at all.
    static constexpr std::chrono::seconds stall_after = CallOrder::give_up_after;
    // A body is read this much at a time, so that no read holds the loop up for long.
    static constexpr std::size_t piece = std::size_t{1} << 20;

    // `post` hands tasks to the UI thread: Replies settled on a worker settle through it. `wake` runs when
    // a part's body has been read, which may move deadline() unseen by the engine: it sets its timer again.
    CallAssembly(Run run, Reply::Post post, std::function<void()> wake,
                 Clock clock = &std::chrono::steady_clock::now);
    CallAssembly(const CallAssembly&) = delete;
    CallAssembly& operator=(const CallAssembly&) = delete;

    // Takes one request with what its query said (nothing: malformed), and answers it exactly once whatever
    // happens.
    void take(const std::shared_ptr<Request>& request, std::optional<CallQuery> query) noexcept;

    // The page could not send call `seq` of its session: later calls need not wait for it, and should it
    // still come it is refused.
    void skip(double session, std::uint64_t seq);

    // The page is being replaced (a reload, or its web process died): the call order starts afresh.
    void new_page();

    // When tick() has something to do: a call stalls, or a missing number is given up.
    std::optional<TimePoint> deadline() const;
    // Gives up the calls that have stalled and the numbers that are overdue.
    void tick();

    // Room held for the calls being put together.
    std::uint64_t in_flight() const { return in_flight_; }
    std::size_t assembling() const { return incoming_.size(); }

  private:
    struct Incoming;
    using Key = std::pair<double, std::uint64_t>;

    void accept(const std::shared_ptr<Request>& request, CallQuery query, std::shared_ptr<Incoming>& call);
    void pump(const std::shared_ptr<Incoming>& call);
    void read_more(const std::shared_ptr<Incoming>& call);
    void on_read(const std::shared_ptr<Incoming>& call, std::optional<std::size_t> count);
    void read_over(const std::shared_ptr<Incoming>& call, const char* failure);
    void part_read(const std::shared_ptr<Incoming>& call, const std::shared_ptr<Request>& request,
                   std::uint64_t part, const char* failure);
    const char* grow(Incoming& call, std::size_t capacity);
    void watch(Incoming& call);
    void fail(const std::shared_ptr<Incoming>& call, const std::string& reason) noexcept;
    void forget(Incoming& call) noexcept;

    Run run_;
    Reply::Post post_;
    std::function<void()> wake_;
    Clock clock_;
    CallOrder order_;
    std::map<Key, std::shared_ptr<Incoming>> incoming_;
    std::uint64_t in_flight_ = 0;  // room held for the calls in incoming_
};

}  // namespace kiru::bridge
