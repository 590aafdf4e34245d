#pragma once
// The script bridge's host side. Calls come as requests to kiru://app/call (call_requests.hpp), which puts
// them in the page's order and hands them to the command table; the script-message channel `kiru` carries
// only the page's notice that it could not send a call. Both are locked to the page this host loaded, in its
// own view. UI thread only.

#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "bridge/command_table.hpp"
#include "bridge/reply.hpp"
#include "platform/gtk/call_requests.hpp"

namespace kiru::gtk {

class BridgeChannel {
  public:
    // The script-message channel's name, as webkit_channel.js posts to it.
    static constexpr const char* message_channel = "kiru";

    // `post` hands tasks to the UI thread (Shell::post): answers settled on a worker go back through it.
    explicit BridgeChannel(bridge::Reply::Post post);

    // Every call goes to this table; without one, every command is unknown.
    void set_command_table(const bridge::CommandTable* table) { table_ = table; }

    // A request to the page's origin that is a call rather than a file.
    static bool is_call(WebKitURISchemeRequest* request);

    // `view` is the host's web view (null once it is gone): only its own page may call.
    void on_scheme_call(WebKitWebView* view, WebKitURISchemeRequest* request);
    void on_script_call(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);

    // The page is being replaced (a new load, or its web process died): calls of the old one are not waited
    // for.
    void new_page() {
        page_called_ = false;
        calls_.new_page();
    }

    // Runs `task` once the page has made its first call, when it surely listens for host events (it calls
    // once its script has set up its listeners); at once when it has. Host events sent earlier are lost.
    void when_page_listens(std::function<void()> task);

  private:
    void run_call(std::string name, std::string args, bridge::Reply reply);

    bool page_called_ = false;
    std::vector<std::function<void()>> waiting_for_page_;

    const bridge::CommandTable* table_ = nullptr;
    CallRequests calls_;
};

}  // namespace kiru::gtk
