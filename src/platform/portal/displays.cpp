#include "platform/portal/displays.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/portal/bus.hpp"
#include "platform/portal/picture.hpp"
#include "platform/portal/state_files.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* screenshot_interface = "org.freedesktop.portal.Screenshot";
constexpr const char* request_interface = "org.freedesktop.portal.Request";

// The banner has room for a line: the reason is cut to fit beside the lead.
constexpr std::size_t text_room = 60;

std::size_t length(std::string_view text);

std::string cut(std::string text, std::size_t room) {
    if (length(text) <= room) return text;
    std::size_t chars = 0, at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++chars > room - 1) break;
    }
    if (at >= text.size()) return text;
    text.resize(at);
    return text + "…";
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string failure(std::string_view reason) {
    const std::string lead = std::string(failure_text) + ": ";
    return lead + cut(std::string(reason), text_room - length(lead));
}

std::string no_answer(std::chrono::milliseconds bound) {
    auto ms = bound.count();
    return std::string(no_answer_text) + " " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс");
}

std::string response_text(std::uint32_t code) {
    switch (code) {
        case 1:
            return std::string(cancelled_text);
        case 2:
            return std::string(refused_text);
        default:
            return failure("непонятный ответ " + std::to_string(code));
    }
}

namespace {

// Whole milliseconds until the wall clock's next second, and a little: a name made from the time in
// seconds is a new one by then.
std::chrono::milliseconds until_next_second() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto into = std::chrono::duration_cast<std::chrono::milliseconds>(now) % std::chrono::seconds(1);
    return std::chrono::milliseconds(1000) - into + std::chrono::milliseconds(20);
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
    std::vector<platform::Monitor> monitors;  // the layout the monitor was chosen from
    codec::ScanlineImage* into = nullptr;
    Captured done;
    Clock::time_point started;
    std::chrono::system_clock::time_point asked;  // when the portal was last asked: its file is newer
    glib::ObjectPtr<GCancellable> cancel;
    glib::MainContextPtr context;  // where the callbacks run
    std::string handle;            // the Request object the answer comes from
    guint subscription = 0;
    glib::Timer timer;  // on `context`, where it was started
    glib::Timer again;  // asking once more for a picture newer than the one named
    bool asked_again = false;
    bool call_answered = true;  // no call pending: the portal is asked only once the marker is read
};

// A picture read off the UI thread: what it needs, and what it gives back.
struct Displays::Read {
    std::string path;
    bool remove = false;
    std::vector<platform::Monitor> monitors;
    platform::Monitor monitor;
    codec::ScanlineImage image;  // the capture's buffer, lent for the read
    Status status;
    ReadTimes times;
    glib::MainContextPtr context;
    std::weak_ptr<Flight> flight;
};

Displays::Displays(platform::Displays& monitors, Options options)
    : monitors_(monitors), options_(std::move(options)) {}

Displays::~Displays() {
    if (reader_.joinable()) reader_.join();
    if (!flight_) return;
    // Ended without an answer: "done" is not called once the backend is gone.
    flight_->done = nullptr;
    finish(Status::success());
}

Result<std::vector<platform::Monitor>> Displays::enumerate() {
    auto listed = monitors_.enumerate();
    // Kept for the cut: the layout is listed once a capture.
    listed_ = listed ? *listed : std::vector<platform::Monitor>{};
    return listed;
}

Status Displays::connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return Status::success();
    bus_.reset();
    auto bus = connect_portal_bus(options_.bus_address);
    if (!bus) return make_error(std::string(no_bus_text) + " (" + bus.error() + ")");
    bus_ = std::move(*bus);
    return Status::success();
}

std::string Displays::marker_path() const {
    return options_.state_dir + "/" + std::string(answered_marker);
}

void Displays::remember_answered() {
    if (answered_before_) return;
    answered_before_ = true;
    if (options_.state_dir.empty()) return;
    // Only that the desktop answered once: its first-use question, if it has one, is behind the user. Not
    // kept, it is asked with the longer wait once more: nothing to tell the user.
    (void)files_.push([path = marker_path()] { (void)mark(path); });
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
        done(make_error(std::string(busy_text)));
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
    flight->monitors = listed_.empty() ? std::vector<platform::Monitor>{monitor} : listed_;
    flight->into = &into;
    flight->done = std::move(done);
    flight->started = Clock::now();
    flight->context.reset(g_main_context_ref_thread_default());
    flight_ = flight;

    // A desktop may ask its user the first time (GNOME: "Allow Applications to Take Screenshots?") and, left
    // unanswered, never answer at all: the first wait is the longer one. Whether this run is past it, a
    // marker of an earlier one may say, read off the UI thread; the longer bound runs meanwhile.
    bound_answer(answered_before_ ? options_.answer_bound : options_.first_answer_bound);
    if (answered_before_ || options_.state_dir.empty()) return ask(*flight);
    std::weak_ptr<Flight> weak = flight;
    on_worker<bool>(
        files_, flight->context.get(), "the portal's answered marker",
        [path = marker_path()] { return is_marked(path); },
        [weak](bool answered) {
            auto flight = weak.lock();
            if (!flight || !flight->owner) return;
            Displays* self = flight->owner;
            if (answered) {
                self->answered_before_ = true;
                self->bound_answer(self->options_.answer_bound);
            }
            self->ask(*flight);
        });
}

void Displays::bound_answer(std::chrono::milliseconds bound) {
    auto expired = [this, bound] {
        // Tells the portal the answer is no longer wanted, which takes its question off the screen (should it
        // not know the request, the error is nobody's concern).
        if (!flight_->handle.empty()) {
            g_dbus_connection_call(bus_.get(), portal_name, flight_->handle.c_str(), request_interface,
                                   "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                                   nullptr);
            clean_up_after(flight_->handle, flight_->asked);
        }
        finish(make_error(no_answer(bound)));
    };
    // From the call on, whenever it is set.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flight_->started);
    flight_->timer.start(std::max(bound - spent, std::chrono::milliseconds(0)), "the portal's answer bound",
                         std::move(expired));
}

void Displays::ask(Flight& flight) {
    flight.cancel.reset(g_cancellable_new());
    flight.call_answered = false;
    flight.asked = std::chrono::system_clock::now();
    // The answer comes as a signal from the Request object whose path the portal derives from our name on
    // the bus and the token we choose. Subscribed to before the call, so that an answer quicker than the
    // call's own reply is not missed.
    std::string sender = g_dbus_connection_get_unique_name(bus_.get()) + 1;  // without the ':'
    std::replace(sender.begin(), sender.end(), '.', '_');
    std::string token = "kiru" + std::to_string(++requests_) + "_" + std::to_string(g_random_int());
    subscribe(std::string(portal_path) + "/request/" + sender + "/" + token);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_dbus_connection_call(
        bus_.get(), portal_name, portal_path, screenshot_interface, "Screenshot",
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(options_.first_answer_bound.count()), flight.cancel.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto weak = glib::reclaim<std::weak_ptr<Flight>>(data);
            GError* raw = nullptr;
            glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            glib::ErrorPtr error(raw);
            glib::guarded("the portal's reply", [&] { on_reply(*weak, error.get(), reply.get()); });
        },
        glib::box(flight_ ? std::weak_ptr<Flight>(flight_) : std::weak_ptr<Flight>()));
}

void Displays::on_reply(const std::weak_ptr<Flight>& weak, const GError* error, GVariant* reply) {
    auto flight = weak.lock();
    if (!flight) return;
    flight->call_answered = true;
    if (!flight->owner) return;  // ended already: answered, given up, or its backend gone
    if (error) {
        std::string text;
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // asked again meanwhile
        if (means_no_portal(error)) {
            text = no_portal_text;
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            text = no_answer(flight->owner->options_.first_answer_bound);
        } else {
            text = failure(describe_error(error));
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
        finish(make_error(response_text(code)));
        return;
    }
    if (uri.empty()) {
        finish(make_error(failure("в ответе нет файла снимка")));
        return;
    }
    glib::CharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (!path) {
        finish(make_error(failure("снимок передан не файлом: " + uri)));
        return;
    }
    const PortalFile file =
        examine_portal_file(path.get(), env("TMPDIR"), env("XDG_RUNTIME_DIR"), flight_->asked);
    if (!file.fresh && !flight_->asked_again && g_file_test(path.get(), G_FILE_TEST_IS_REGULAR)) {
        // A name made from the time in whole seconds names the last second's picture again: asked once more
        // when the name has changed.
        flight_->asked_again = true;
        if (flight_->subscription) g_dbus_connection_signal_unsubscribe(bus_.get(), flight_->subscription);
        flight_->subscription = 0;
        flight_->again.start(until_next_second(), "asking the portal again", [this] {
            if (flight_) ask(*flight_);
        });
        return;
    }
    if (!file.fresh && flight_->asked_again) {
        finish(make_error(failure("отдан прежний снимок")));
        return;
    }
    read_off_thread(path.get(), file.removable);
}

void Displays::read_off_thread(std::string path, bool remove) {
    if (reader_.joinable()) reader_.join();  // the last read has answered already; its thread ends
    auto read = std::make_shared<Read>();
    read->path = std::move(path);
    read->remove = remove;
    read->monitors = flight_->monitors;
    read->monitor = flight_->monitor;
    read->image = std::move(*flight_->into);
    read->context.reset(g_main_context_ref(flight_->context.get()));
    read->flight = flight_;
    reader_ = std::thread([read] {
        read->status = read_cropped(
            read->path,
            [&](int width, int height) {
                return monitor_in_picture(read->monitors, read->monitor, width, height);
            },
            read->image, &read->times);
        // Nothing of a capture stays on disk that the portal made for it.
        if (read->remove) ::unlink(read->path.c_str());
        glib::queue_on(
            read->context.get(),
            +[](gpointer data) -> gboolean {
                auto* done = static_cast<std::shared_ptr<Read>*>(data);
                glib::guarded("the portal's picture, read", [&] {
                    Read& r = **done;
                    auto flight = r.flight.lock();
                    if (!flight || !flight->owner) return;
                    Displays* self = flight->owner;
                    *flight->into = std::move(r.image);
                    self->times_.decode_ms = r.times.decode_ms;
                    self->times_.crop_ms = r.times.crop_ms;
                    if (r.status) {
                        self->remember_answered();
                    } else {
                        // The path and the reason for the terminal; the banner has room for neither.
                        g_printerr("kiru: %s\n", r.status.error().c_str());
                        r.status = make_error(failure("файл снимка не читается"));
                    }
                    self->finish(std::move(r.status));
                });
                return G_SOURCE_REMOVE;
            },
            glib::box(std::shared_ptr<Read>(read)), glib::unbox<std::shared_ptr<Read>>);
    });
}

// A backend may take no notice of the Close (KDE's does not) and write its picture all the same, long after:
// its answer is still listened for a while, and the file it names goes if it was written for that call.
void Displays::clean_up_after(const std::string& handle, std::chrono::system_clock::time_point asked) {
    std::erase_if(late_, [](const std::unique_ptr<Late>& l) { return l->done; });
    auto late = std::make_unique<Late>();
    Late* l = late.get();
    l->asked = asked;
    l->bus = bus_.get();
    l->subscription = g_dbus_connection_signal_subscribe(
        bus_.get(), portal_name, request_interface, "Response", handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
            glib::guarded("a late answer of the portal", [&] {
                auto* late = static_cast<Late*>(data);
                const char* uri = nullptr;
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                    GVariant* results = nullptr;
                    guint32 code = 0;
                    g_variant_get(parameters, "(u@a{sv})", &code, &results);
                    glib::VariantPtr owned(results);
                    if (code == 0 && g_variant_lookup(results, "uri", "&s", &uri) && uri) {
                        glib::CharPtr path(g_filename_from_uri(uri, nullptr, nullptr));
                        if (path && examine_portal_file(path.get(), env("TMPDIR"), env("XDG_RUNTIME_DIR"),
                                                        late->asked)
                                        .removable)
                            ::unlink(path.get());
                    }
                }
                late->stop();
            });
        },
        l, nullptr);
    l->timer.start(std::chrono::minutes(2), "a late answer's wait", [l] { l->stop(); });
    late_.push_back(std::move(late));
}

void Displays::Late::stop() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    subscription = 0;
    timer.cancel();
    done = true;
}

Displays::Late::~Late() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
}

void Displays::finish(Status status) {
    std::shared_ptr<Flight> flight = std::move(flight_);
    flight->owner = nullptr;
    if (flight->subscription) g_dbus_connection_signal_unsubscribe(bus_.get(), flight->subscription);
    flight->subscription = 0;
    flight->timer.cancel();
    flight->again.cancel();
    if (flight->cancel) g_cancellable_cancel(flight->cancel.get());
    // Last: `done` may start the next capture.
    if (Captured done = std::move(flight->done)) done(std::move(status));
}

}  // namespace kiru::portal
