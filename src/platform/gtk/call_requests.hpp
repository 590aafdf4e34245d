#pragma once
// The page's calls as requests to kiru://app/call, read out of WebKit into bridge::CallAssembly, which puts
// them together and in the page's order (the protocol is described there), and answered through it: the
// answer is the body of the response to part 0. UI thread only.

#include <cstdint>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "bridge/call_assembly.hpp"
#include "bridge/reply.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gtk {

class CallRequests {
  public:
    using Run = bridge::CallAssembly::Run;

    // `post` hands tasks to the UI thread: Replies settled on a worker settle through it.
    CallRequests(Run run, bridge::Reply::Post post);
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

  private:
    void rearm() noexcept;

    bridge::CallAssembly calls_;
    glib::Timer timer_;  // armed for the calls' next deadline
};

}  // namespace kiru::gtk
