#include "platform/gtk/bridge_channel.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "bridge/call_assembly.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/owned.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

namespace {

constexpr const char* call_path = "/call";
constexpr const char* not_own_page = "calls are accepted only from the application's own page";

// The way back to a script message's promise, kept until its Reply settles.
struct ReplyHandle {
    glib::ObjectPtr<JSCContext> context;
    ScriptMessageReplyPtr reply;
};

void send_answer(const ReplyHandle& handle, const bridge::Answer& answer) {
    // A string, not an ArrayBuffer: a buffer returned here reaches the page as an empty plain object
    // (WebKitGTK 2.50). The encoded answer escapes U+0000, so it holds no NUL byte.
    std::string text = bridge::encode_answer(answer);
    auto value = glib::adopt(jsc_value_new_string_from_bytes(
        handle.context.get(), glib::adopt_bytes(g_bytes_new(text.data(), text.size())).get()));
    webkit_script_message_reply_return_value(handle.reply.get(), value.get());
}

// A number the page sent, if it is one: finite and not negative.
std::optional<double> number_property(JSCValue* object, const char* name) {
    auto value = glib::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
    double number = jsc_value_to_double(value.get());
    if (!std::isfinite(number) || number < 0) return std::nullopt;
    return number;
}

// A call number: whole, and no larger than a double holds exactly (converting a larger one is undefined).
std::optional<std::uint64_t> count_property(JSCValue* object, const char* name) {
    auto number = number_property(object, name);
    if (!number || std::trunc(*number) != *number || *number > static_cast<double>(bridge::max_exact))
        return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

}  // namespace

BridgeChannel::BridgeChannel(bridge::Reply::Post post)
    : calls_([this](std::string name, std::string args,
                    bridge::Reply reply) { run_call(std::move(name), std::move(args), std::move(reply)); },
             std::move(post)) {}

bool BridgeChannel::is_call(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    return path && std::strcmp(path, call_path) == 0;
}

void BridgeChannel::on_scheme_call(WebKitWebView* view, WebKitURISchemeRequest* request) {
    // The same lock as on the message channel: only the page this host loaded, in its own view.
    std::optional<std::string> refusal;
    glib::guarded("a call", [&] {
        if (!view || webkit_uri_scheme_request_get_web_view(request) != view ||
            !asset_scheme::shows_own_page(view)) {
            refusal = not_own_page;
        }
    });
    calls_.take(request, std::move(refusal));
}

void BridgeChannel::run_call(std::string name, std::string args, bridge::Reply reply) {
    if (!table_) {
        reply.reject("Command " + name + " not found");
    } else {
        table_->dispatch(name, std::move(args), std::move(reply));
    }
    if (page_called_) return;
    page_called_ = true;
    auto waiting = std::move(waiting_for_page_);
    waiting_for_page_.clear();
    for (auto& task : waiting) glib::guarded("a task waiting for the page", task);
}

void BridgeChannel::when_page_listens(std::function<void()> task) {
    if (page_called_) return glib::guarded("a task waiting for the page", task);
    waiting_for_page_.push_back(std::move(task));
}

void BridgeChannel::on_script_call(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto handle = std::make_shared<ReplyHandle>(
        ReplyHandle{glib::retain(jsc_value_get_context(message)),
                    ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply))});
    bridge::Reply answer([handle](bridge::Answer a) { send_answer(*handle, a); });

    // Only the page this host loaded from its own assets may call; navigation elsewhere is refused, so this
    // is the second lock on the same door.
    if (!asset_scheme::shows_own_page(view)) {
        answer.reject(not_own_page);
        return;
    }
    // The page could not send call `skip` of its session over kiru://app/call: later calls need not wait,
    // and should it still come it is refused. Calls themselves come only that way, in the page's order.
    std::optional<std::uint64_t> skip;
    if (jsc_value_is_object(message)) skip = count_property(message, "skip");
    if (!skip) {
        answer.reject("malformed message: only a skip notice is taken here");
        return;
    }
    calls_.skip(number_property(message, "session").value_or(-1), *skip);
    answer.resolve(nullptr);
}

}  // namespace kiru::gtk
