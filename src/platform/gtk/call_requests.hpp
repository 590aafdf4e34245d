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
// JSON readers' padding. The answer is the body of the response to part 0; the other parts are answered
// {"v":null} once read. UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <webkit2/webkit2.h>

#include "bridge/reply.hpp"

namespace kiru::gtk {

class CallRequests {
  public:
    // A whole call: its session and number (for putting calls back in order), command, argument text.
    using Deliver = std::function<void(double session, std::uint64_t seq, std::string name, std::string args,
                                       bridge::Reply reply)>;
    // A call that will never be whole (a part could not be read): later calls must not wait for it.
    using Abandon = std::function<void(double session, std::uint64_t seq)>;

    CallRequests(Deliver deliver, Abandon abandon)
        : deliver_(std::move(deliver)), abandon_(std::move(abandon)) {}

    // Takes one request. `refusal`, when set, is answered at once (the request is not from the page).
    void take(WebKitURISchemeRequest* request, std::optional<std::string> refusal);

    // Answers a call made over this channel: the answer's wire form as the response body.
    static void finish(WebKitURISchemeRequest* request, bridge::Answer answer);

  private:
    struct Incoming;
    using Key = std::pair<double, std::uint64_t>;

    void pump(const std::shared_ptr<Incoming>& call);
    void watch(const std::shared_ptr<Incoming>& call);
    void fail(const std::shared_ptr<Incoming>& call);

    Deliver deliver_;
    Abandon abandon_;
    std::map<Key, std::shared_ptr<Incoming>> incoming_;
};

}  // namespace kiru::gtk
