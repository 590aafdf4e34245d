/*
 * Sends a portal method call and hands its outcome to at most one of its handlers. send() works
 * out the path the Response should come from, start() makes a fresh State, subscribes to that path
 * and arms the bound, and only then does the call go out. The call's own reply either moves the
 * subscription to another path or reports a refusal; the outcome itself arrives as the Response
 * signal. Each ending passes through State::end(), which stops the wait and empties the handlers,
 * so whatever comes later finds nothing waiting.
 */
#include "platform/portal/request.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "platform/portal/bus.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

// Shared with the call's callback, which comes even after a cancel, and with the subscription.
struct Request::State : std::enable_shared_from_this<State> {
    glib::ObjectPtr<GDBusConnection> bus;
    std::string handle;
    guint subscription = 0;
    Handlers handlers;
    glib::Timer bound;
    glib::ObjectPtr<GCancellable> cancel;
    bool waiting = false;
    bool call_pending = false;

    ~State() { unsubscribe(); }

    void unsubscribe() {
        if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        subscription = 0;
    }

    // The wait over: the handlers, taken out for the one to be called now.
    Handlers end() {
        // All of this happens before the handler runs, so a handler may call send() on the same
        // Request and find the old wait fully over.
        waiting = false;
        unsubscribe();
        bound.cancel();
        handle.clear();
        return std::exchange(handlers, Handlers{});
    }

    // Replaces any earlier subscription. The callback holds the State weakly, since the State owns
    // the subscription and must not be kept alive by it.
    void subscribe(const std::string& path) {
        unsubscribe();
        handle = path;
        subscription = g_dbus_connection_signal_subscribe(
            bus.get(), portal_name, request_interface, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
                glib::guarded("a portal's answer", [&] {
                    // The strong reference keeps the State alive should the handler destroy the
                    // Request.
                    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
                    if (!state || !state->waiting || state->handle != path) return;
                    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                        if (!state->handlers.malformed) return;
                        if (auto malformed = state->end().malformed) malformed();
                        return;
                    }
                    guint32 code = 0;
                    GVariant* results = nullptr;
                    g_variant_get(parameters, "(u@a{sv})", &code, &results);
                    glib::VariantPtr owned(results);
                    if (auto answered = state->end().answered) answered(code, results);
                });
            },
            glib::box(weak_from_this()), glib::unbox<std::weak_ptr<State>>);
    }
};

Request::~Request() {
    cancel();
}

void Request::start(GDBusConnection* bus, const std::string& handle, Handlers handlers,
                    std::optional<std::chrono::milliseconds> bound) {
    // Each start gets a new State: a late reply to an earlier call finds its own old State, no
    // longer waiting, and cannot touch this wait.
    cancel();
    state_ = std::make_shared<State>();
    state_->bus = glib::retain(bus);
    state_->handlers = std::move(handlers);
    state_->waiting = true;
    state_->subscribe(handle);
    if (!bound) return;
    state_->bound.start(*bound, "a portal's answer bound", [weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state || !state->waiting) return;
        if (state->cancel) g_cancellable_cancel(state->cancel.get());
        if (auto expired = state->end().expired) expired();
    });
}

void Request::listen(GDBusConnection* bus, const std::string& handle, Handlers handlers,
                     std::optional<std::chrono::milliseconds> bound) {
    start(bus, handle, std::move(handlers), bound);
}

void Request::send(GDBusConnection* bus, Call call, Handlers handlers,
                   std::optional<std::chrono::milliseconds> bound) {
    // With the unique name ":1.42", a first token might be kiru1_7, and the path then ends in
    // /request/1_42/kiru1_7. The counter keeps the tokens of one Request apart; the random number
    // makes a clash between Requests unlikely.
    const std::string token = "kiru" + std::to_string(++sent_) + "_" + std::to_string(g_random_int());
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
    std::replace(sender.begin(), sender.end(), '.', '_');
    start(bus, std::string(portal_path) + "/request/" + sender + "/" + token, std::move(handlers), bound);
    // Set after start(), which has just replaced state_.
    state_->call_pending = true;
    state_->cancel.reset(g_cancellable_new());
    g_dbus_connection_call(
        bus, portal_name, portal_path, call.interface, call.method, call.args(token), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, call.timeout_ms, state_->cancel.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto state = glib::reclaim<std::shared_ptr<State>>(data);
            GError* raw = nullptr;
            glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            glib::ErrorPtr error(raw);
            glib::guarded("a portal's reply", [&] {
                State& s = **state;
                // Cleared even when the wait is over, since call_pending() tells of the reply
                // alone.
                s.call_pending = false;
                if (!s.waiting) return;  // answered, given up or cancelled meanwhile
                if (error) {
                    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
                    if (auto refused = s.end().refused) refused(error.get());
                    return;
                }
                const char* handle = nullptr;
                g_variant_get(reply.get(), "(&o)", &handle);
                // An equal path leaves the subscription made before the call in place, so there is
                // no gap in which a Response could be missed.
                if (handle && s.handle != handle) s.subscribe(handle);
            });
        },
        glib::box(std::shared_ptr<State>(state_)));
}

bool Request::waiting() const {
    return state_ && state_->waiting;
}

std::string Request::handle() const {
    return waiting() ? state_->handle : std::string();
}

bool Request::call_pending() const {
    return state_ && state_->call_pending;
}

// state_ is kept, so call_pending() can still tell of a reply to come. The wait ends before the
// call is cancelled, which makes its callback return without a handler.
void Request::cancel() {
    if (!state_) return;
    (void)state_->end();
    if (state_->cancel) g_cancellable_cancel(state_->cancel.get());
}

void Request::close() {
    // Must come before cancel(), which clears the handle needed here.
    if (waiting()) close_on_portal(state_->bus.get(), state_->handle, request_interface);
    cancel();
}

}  // namespace kiru::portal
