#include "platform/portal/displays.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/glib/guard.hpp"
#include "platform/glib/loop.hpp"
#include "platform/glib/owned.hpp"
#include "platform/portal/bus.hpp"
#include "platform/portal/picture.hpp"

namespace kiru::portal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* screenshot_interface = "org.freedesktop.portal.Screenshot";
constexpr const char* request_interface = "org.freedesktop.portal.Request";

std::string failure(std::string_view reason) {
    return std::string(failure_text) + ": " + std::string(reason);
}

std::string no_answer(std::chrono::milliseconds bound) {
    auto ms = bound.count();
    return std::string(no_answer_text) + " " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс");
}

// What a Response code means (the portal's documentation gives these three).
std::string response_reason(std::uint32_t code) {
    switch (code) {
        case 1:
            return "запрос отменён (ответ 1)";
        case 2:
            return "запрос завершился ошибкой (ответ 2)";
        default:
            return "непонятный ответ " + std::to_string(code);
    }
}

// A call the bus refused because nobody there offers the Screenshot interface: no portal service at all, or
// a portal without a backend for screenshots (xdg-desktop-portal then does not export the interface).
bool means_no_portal(const GError* error) {
    glib::CharPtr name(g_dbus_error_get_remote_error(error));
    if (!name) return false;
    static constexpr const char* missing[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.UnknownInterface",
        "org.freedesktop.DBus.Error.UnknownObject",
    };
    return std::any_of(std::begin(missing), std::end(missing),
                       [&](const char* m) { return std::string_view(name.get()) == m; });
}

std::string describe(const GError* error) {
    glib::ErrorPtr copy(g_error_copy(error));
    glib::CharPtr name(g_dbus_error_get_remote_error(copy.get()));
    g_dbus_error_strip_remote_error(copy.get());
    std::string text = copy->message ? copy->message : "";
    if (name) text += std::string(" (") + name.get() + ")";
    return text;
}

std::string env(const char* name) {
    const char* value = g_getenv(name);
    return value ? value : "";
}

}  // namespace

// One capture under way. Shared with the pending call, whose callback runs even after a cancel, and may
// outlive both the capture and the backend.
struct Displays::Flight {
    Displays* owner = nullptr;  // null once the capture has ended
    platform::Monitor monitor;
    codec::ScanlineImage* into = nullptr;
    Captured done;
    Clock::time_point started;
    glib::ObjectPtr<GCancellable> cancel;
    glib::MainContextPtr context;  // where the callbacks run
    std::string handle;            // the Request object the answer comes from
    guint subscription = 0;
    glib::Timer timer;  // on `context`, where it was started
    bool call_answered = false;
};

Displays::Displays(platform::Displays& monitors, Options options)
    : monitors_(monitors), options_(std::move(options)) {}

Displays::~Displays() {
    if (!flight_) return;
    // Ended without an answer: "done" is not called once the backend is gone.
    flight_->done = nullptr;
    finish(Status::success());
}

Result<std::vector<platform::Monitor>> Displays::enumerate() {
    return monitors_.enumerate();
}

Status Displays::connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return Status::success();
    bus_.reset();
    auto bus = connect_portal_bus(options_.bus_address);
    if (!bus) return make_error(std::string(no_bus_text) + " (" + bus.error() + ")");
    bus_ = std::move(*bus);
    return Status::success();
}

Status Displays::capture(const platform::Monitor& monitor, int width, int height,
                         codec::ScanlineImage& into) {
    glib::MainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    bool answered = false;
    Status result;
    capture_async(monitor, width, height, into, [&](Status s) {
        result = std::move(s);
        answered = true;
    });
    // The call's own callback comes even when the answer or the bound came first; it must run here, where
    // it was queued, before the context goes.
    std::shared_ptr<Flight> flight = flight_;
    while (!answered || (flight && !flight->call_answered)) g_main_context_iteration(context.get(), TRUE);
    flight.reset();
    g_main_context_pop_thread_default(context.get());
    return result;
}

void Displays::capture_async(const platform::Monitor& monitor, int, int, codec::ScanlineImage& into,
                             Captured done) {
    if (flight_) {
        done(make_error("a screenshot is already being taken"));
        return;
    }
    if (auto connected = connect(); !connected) {
        done(connected);
        return;
    }
    times_ = {};
    auto flight = std::make_shared<Flight>();
    flight->owner = this;
    flight->monitor = monitor;
    flight->into = &into;
    flight->done = std::move(done);
    flight->started = Clock::now();
    flight->context.reset(g_main_context_ref_thread_default());
    flight->cancel.reset(g_cancellable_new());
    flight_ = flight;

    // The answer comes as a signal from the Request object whose path the portal derives from our name on
    // the bus and the token we choose. Subscribed to before the call, so that an answer quicker than the
    // call's own reply is not missed.
    std::string sender = g_dbus_connection_get_unique_name(bus_.get()) + 1;  // without the ':'
    std::replace(sender.begin(), sender.end(), '.', '_');
    std::string token = "kiru" + std::to_string(++requests_) + "_" + std::to_string(g_random_int());
    subscribe(std::string(portal_path) + "/request/" + sender + "/" + token);

    flight->timer.start(options_.answer_bound, "the portal's answer bound", [this] {
        // Tells the portal the answer is no longer wanted (should it not know the request, the error is
        // nobody's concern).
        g_dbus_connection_call(bus_.get(), portal_name, flight_->handle.c_str(), request_interface, "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        finish(make_error(no_answer(options_.answer_bound)));
    });

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_dbus_connection_call(
        bus_.get(), portal_name, portal_path, screenshot_interface, "Screenshot",
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(options_.answer_bound.count()), flight->cancel.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto weak = glib::reclaim<std::weak_ptr<Flight>>(data);
            GError* raw = nullptr;
            glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            glib::ErrorPtr error(raw);
            glib::guarded("the portal's reply", [&] { on_reply(*weak, error.get(), reply.get()); });
        },
        glib::box(std::weak_ptr<Flight>(flight)));
}

void Displays::on_reply(const std::weak_ptr<Flight>& weak, const GError* error, GVariant* reply) {
    auto flight = weak.lock();
    if (!flight) return;
    flight->call_answered = true;
    if (!flight->owner) return;  // ended already: answered, given up, or its backend gone
    if (error) {
        std::string text;
        if (means_no_portal(error)) {
            text = no_portal_text;
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            text = no_answer(flight->owner->options_.answer_bound);
        } else {
            text = failure(describe(error));
        }
        flight->owner->on_called(*flight, make_error(std::move(text)));
        return;
    }
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    flight->owner->on_called(*flight, std::string(handle));
}

void Displays::subscribe(const std::string& handle) {
    if (flight_->subscription) g_dbus_connection_signal_unsubscribe(bus_.get(), flight_->subscription);
    flight_->handle = handle;
    flight_->subscription = g_dbus_connection_signal_subscribe(
        bus_.get(), portal_name, request_interface, "Response", handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
            GVariant* parameters, gpointer self) {
            glib::guarded("the portal's answer", [&] {
                auto* displays = static_cast<Displays*>(self);
                if (!displays->flight_ || displays->flight_->handle != path) return;
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                    displays->finish(make_error(failure("непонятный ответ портала")));
                    return;
                }
                guint32 code = 0;
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
                glib::VariantPtr owned(results);
                const char* uri = nullptr;
                g_variant_lookup(results, "uri", "&s", &uri);
                displays->on_response(code, uri ? uri : "");
            });
        },
        this, nullptr);
}

void Displays::on_called(Flight& flight, Result<std::string> handle) {
    if (!handle) {
        finish(make_error(handle.error()));
        return;
    }
    // Portals before 0.9 chose the path themselves: follow the one they name. An answer already sent there
    // is lost, and the bound ends the wait.
    if (*handle != flight.handle) subscribe(*handle);
}

void Displays::on_response(std::uint32_t code, std::string uri) {
    times_.portal_ms = std::chrono::duration<double, std::milli>(Clock::now() - flight_->started).count();
    if (code != 0) {
        finish(make_error(failure(response_reason(code))));
        return;
    }
    if (uri.empty()) {
        finish(make_error(failure("в ответе нет файла снимка")));
        return;
    }
    finish(read_picture(*flight_, uri));
}

Status Displays::read_picture(Flight& flight, const std::string& uri) {
    glib::CharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (!path) return make_error(failure("снимок передан не файлом: " + uri));
    // The layout as it is now, when the picture was taken.
    auto monitors = monitors_.enumerate();
    ReadTimes spent;
    Status read = monitors ? read_cropped(
                                 path.get(),
                                 [&](int width, int height) {
                                     return monitor_in_picture(*monitors, flight.monitor, width, height);
                                 },
                                 *flight.into, &spent)
                           : Status(make_error(monitors.error()));
    times_.decode_ms = spent.decode_ms;
    times_.crop_ms = spent.crop_ms;
    // The portal made the file for this call alone; nothing of a capture stays on disk.
    if (is_temporary_file(path.get(), env("TMPDIR"), env("XDG_RUNTIME_DIR"))) unlink(path.get());
    return read;
}

void Displays::finish(Status status) {
    std::shared_ptr<Flight> flight = std::move(flight_);
    flight->owner = nullptr;
    if (flight->subscription) g_dbus_connection_signal_unsubscribe(bus_.get(), flight->subscription);
    flight->subscription = 0;
    flight->timer.cancel();
    g_cancellable_cancel(flight->cancel.get());
    // Last: `done` may start the next capture.
    if (Captured done = std::move(flight->done)) done(std::move(status));
}

}  // namespace kiru::portal
