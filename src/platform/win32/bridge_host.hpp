#pragma once
// The script bridge's host side on WebView2. Calls come as requests to https://app.kiru.localhost/call
// (call_requests.hpp), put in the page's order and handed to the command table; the page's web messages
// carry only its notice that it could not send a call (and, for the window, its drag areas). Both are
// locked to the page this host loaded, in its own view (web_view.cpp checks). UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/reply.hpp"
#include "platform/win32/call_requests.hpp"

namespace kiru::win32 {

// What a call not from the page is answered.
inline constexpr const char* not_own_page = "calls are accepted only from the application's own page";

// The page's web message `{"skip":N,"session":S}`, if that is what it is: N a whole number no larger than a
// double holds exactly, S a finite number not below 0 (-1 when missing or not one, which no page has).
struct SkipNotice {
    double session = -1;
    std::uint64_t seq = 0;
};
std::optional<SkipNotice> parse_skip_notice(std::string_view message);

class BridgeHost {
  public:
    BridgeHost(bridge::Reply::Post post, CallRequests::PostAfter post_after);

    // Every call goes to this table; without one, every command is unknown.
    void set_command_table(const bridge::CommandTable* table) { table_ = table; }

    void take(std::shared_ptr<StreamRequest> request, std::string_view method, std::string_view uri,
              std::optional<std::string> refusal) {
        calls_.take(std::move(request), method, uri, std::move(refusal));
    }
    void skip(const SkipNotice& notice) { calls_.skip(notice.session, notice.seq); }

    // The page is being replaced (a new load, or its process died): calls of the old one are not waited for.
    void new_page() {
        page_called_ = false;
        calls_.new_page();
    }

    // Runs `task` once the page has made its first call, when it surely listens for host events; at once when
    // it has. Host events sent earlier are lost.
    void when_page_listens(std::function<void()> task);

  private:
    void run_call(std::string name, std::string args, bridge::Reply reply);

    bool page_called_ = false;
    std::vector<std::function<void()>> waiting_for_page_;
    const bridge::CommandTable* table_ = nullptr;
    CallRequests calls_;
};

}  // namespace kiru::win32
