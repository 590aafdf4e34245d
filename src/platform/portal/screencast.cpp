#include "platform/portal/screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <utility>

#include "platform/portal/bus.hpp"
#include "platform/portal/frame.hpp"
#include "platform/portal/pipewire_frame.hpp"
#include "platform/portal/state_files.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"

namespace kiru::portal {

namespace {

using Clock = std::chrono::steady_clock;

// The portal's source types and cursor modes (bit values).
constexpr std::uint32_t source_monitor = 1;
constexpr std::uint32_t cursor_hidden = 1;
// Remember the source until the user takes the permission back.
constexpr std::uint32_t persist_until_revoked = 2;

// Captures in a row the cast may fail for before the Screenshot portal takes the rest of the run.
constexpr int failures_before_giving_up = 2;
// A portal backend that refused before asking anything, asked again after this.
constexpr std::chrono::milliseconds ask_again_after{500};
// A cancel of the start sooner than this after the call came before any question could have been read: it is
// not the user's. A desktop's dialog takes longer to appear than this, and a person longer to answer it.
constexpr std::chrono::milliseconds asked_nothing_within{200};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

// `layout` is the fallback's, should it come to that.
struct ScreenCast::Flight : Asked {
    enum class Stage { create, select, start, remote, frame };

    using Asked::Asked;
    ScreenCast* owner = nullptr;  // null once the capture has ended
    Clock::time_point answered;   // the start's answer
    Clock::time_point start_called;
    Stage stage = Stage::create;
    std::string session;               // the session's object, once created
    std::uint32_t node = 0;            // the stream's PipeWire node, once started
    std::optional<std::string> token;  // the restore token the capture started with
    glib::ObjectPtr<GCancellable> cancel;
    glib::Timer bound;
    glib::Timer again;  // asking again after a refusal
    bool asked_again = false;
    bool after_a_close = false;  // the capture before ended at the bound, its request closed
    std::unique_ptr<PipeWireFrame> frame;
    // A fallback capture asked of the Screenshot portal on this flight's behalf.
    bool fell_back = false;
};

ScreenCast::ScreenCast(Options options, std::chrono::milliseconds frame_bound)
    : options_(options), frame_bound_(frame_bound), screenshot_(std::move(options)) {}

ScreenCast::~ScreenCast() {
    if (!flight_) return;
    // Ended without an answer: "done" is not called once the backend is gone.
    flight_->done = nullptr;
    finish(Status::success());
}

std::string ScreenCast::token_path() const {
    if (options_.state_dir.empty()) return {};
    return options_.state_dir + "/" + std::string(token_file);
}

Status ScreenCast::connect() {
    if (auto connected = keep_connected(bus_, options_.bus_address); !connected)
        return make_error(std::string(no_bus_text) + " (" + connected.error() + ")");
    return Status::success();
}

void ScreenCast::ask(const std::vector<platform::Monitor>& layout, codec::ScanlineImage& into, Taken done) {
    if (flight_) {
        done(make_error(std::string(busy_text)));
        return;
    }
    times_ = {};
    if (cast_unavailable_) {
        screenshot_.ask(layout, into, std::move(done));
        return;
    }
    if (auto connected = connect(); !connected) {
        done(connected);
        return;
    }
    auto flight = std::make_shared<Flight>(layout, into, std::move(done));
    flight->owner = this;
    flight->cancel.reset(g_cancellable_new());
    flight->after_a_close = std::exchange(closed_a_request_, false);
    flight_ = flight;
    times_.screencast = true;

    // The longer bound until the token is read (off the UI thread, after the last capture's token was
    // written): without one the desktop asks its user which monitor, and some never answer while nobody does.
    bound_answer(options_.first_answer_bound, flight->started);
    if (token_path().empty()) return begin(*flight);
    std::weak_ptr<Flight> weak = flight;
    on_worker<std::optional<std::string>>(
        files_, flight->context.get(), "the screen cast's restore token",
        [path = token_path()] { return read_token(path); },
        [weak](std::optional<std::string> token) {
            auto flight = weak.lock();
            if (!flight || !flight->owner) return;
            ScreenCast* self = flight->owner;
            flight->token = std::move(token);
            if (flight->token) self->bound_answer(self->options_.answer_bound, flight->started);
            self->begin(*flight);
        });
}

void ScreenCast::begin(Flight& flight) {
    if (cursor_modes_) {
        step(flight);
        return;
    }
    // Which pointer modes the desktop offers: asking for one it lacks fails the whole selection.
    g_dbus_connection_call(
        bus_.get(), portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", screencast_interface, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options_.answer_bound.count()), flight.cancel.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto weak = glib::reclaim<std::weak_ptr<Flight>>(data);
            GError* raw = nullptr;
            glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            glib::ErrorPtr error(raw);
            glib::guarded("the screen cast's cursor modes", [&] {
                auto flight = weak->lock();
                if (!flight || !flight->owner) return;
                ScreenCast* self = flight->owner;
                if (error) {
                    // No ScreenCast interface at all: the Screenshot portal it is, from now on.
                    if (means_no_portal(error.get()))
                        return self->fall_back(*flight, describe_error(error.get()), true);
                    self->cursor_modes_ = 0;
                } else {
                    GVariant* raw_value = nullptr;
                    g_variant_get(reply.get(), "(v)", &raw_value);
                    glib::VariantPtr value(raw_value);
                    self->cursor_modes_ = value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)
                                              ? g_variant_get_uint32(value.get())
                                              : 0;
                }
                self->step(*flight);
            });
        },
        glib::box(std::weak_ptr<Flight>(flight_)));
}

void ScreenCast::bound_answer(std::chrono::milliseconds bound, Clock::time_point from) {
    auto expired = [this, bound] {
        // Takes the desktop's question off the screen: the request closed, the session with it.
        if (flight_ && request_.waiting()) {
            closed_a_request_ = true;
            request_.close();
        }
        finish(make_error(no_answer(bound)));
    };
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    flight_->bound.start(std::max(bound - spent, std::chrono::milliseconds(0)),
                         "the screen cast's answer bound", std::move(expired));
}

// The next request of the exchange: CreateSession, SelectSources, Start.
void ScreenCast::step(Flight& flight) {
    switch (flight.stage) {
        case Flight::Stage::create: {
            const std::string session_token = "kiru_session_" + std::to_string(g_random_int());
            request("CreateSession", [&](GVariantBuilder& options) {
                g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                      g_variant_new_string(session_token.c_str()));
                return g_variant_new("(a{sv})", &options);
            });
            return;
        }
        case Flight::Stage::select:
            request("SelectSources", [&](GVariantBuilder& options) {
                g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(source_monitor));
                g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                if (cursor_modes_ && (*cursor_modes_ & cursor_hidden))
                    g_variant_builder_add(&options, "{sv}", "cursor_mode",
                                          g_variant_new_uint32(cursor_hidden));
                g_variant_builder_add(&options, "{sv}", "persist_mode",
                                      g_variant_new_uint32(persist_until_revoked));
                if (flight.token)
                    g_variant_builder_add(&options, "{sv}", "restore_token",
                                          g_variant_new_string(flight.token->c_str()));
                return g_variant_new("(oa{sv})", flight.session.c_str(), &options);
            });
            return;
        case Flight::Stage::start:
            flight.start_called = Clock::now();
            request("Start", [&](GVariantBuilder& options) {
                return g_variant_new("(osa{sv})", flight.session.c_str(), "", &options);
            });
            return;
        default:
            return;
    }
}

void ScreenCast::request(const char* method, std::function<GVariant*(GVariantBuilder& options)> args) {
    request_.send(
        bus_.get(),
        {.interface = screencast_interface,
         .method = method,
         .args =
             [&args](const std::string& token) {
                 GVariantBuilder options;
                 g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                 g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                 return args(options);
             },
         .timeout_ms = static_cast<int>(options_.first_answer_bound.count())},
        // Cancelled when the capture ends: flight_ is the one they answer.
        {.answered = [this](std::uint32_t code, GVariant* results) { on_response(*flight_, code, results); },
         .refused = [this](const GError* error) { on_refused(*flight_, error); },
         .malformed = [this] { finish(make_error(failure("непонятный ответ портала"))); }});
}

void ScreenCast::on_refused(Flight& flight, const GError* error) {
    if (means_no_portal(error)) return fall_back(flight, describe_error(error), true);
    // A token the desktop no longer reads is refused outright: it goes, and the desktop is asked as the
    // first time.
    if (flight.stage == Flight::Stage::select && flight.token) {
        g_printerr("kiru: the screen cast's restore token was refused (%s); asking again\n",
                   describe_error(error).c_str());
        keep_token("");
        flight.token.reset();
        bound_answer(options_.first_answer_bound, Clock::now());
        return step(flight);
    }
    finish(make_error(failure(describe_error(error))));
}

void ScreenCast::on_response(Flight& flight, std::uint32_t code, GVariant* results) {
    if (code == 1 && flight.stage == Flight::Stage::start) {
        // Cancelled sooner than any question could have been on the screen: the desktop cannot ask which
        // monitor (KDE's chooser is a QML module of its own, qml-module-org-kde-pipewire, which a Plasma may
        // lack; its portal then cancels every Start at once). Nobody said no: the Screenshot portal takes it.
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flight.start_called);
        if (after < asked_nothing_within)
            return fall_back(flight,
                             "the desktop cancelled Start " + std::to_string(after.count()) +
                                 " ms after the call, too soon to have asked anything: it cannot ask which "
                                 "monitor; on KDE, install qml-module-org-kde-pipewire",
                             false);
    }
    if (code == 1) return finish(make_error(std::string(cancelled_text)));
    if (code != 0) {
        const std::string why = "the screen cast was refused (" + std::to_string(code) + ") at " +
                                (flight.stage == Flight::Stage::create   ? "CreateSession"
                                 : flight.stage == Flight::Stage::select ? "SelectSources"
                                                                         : "Start");
        // Refused before the desktop asked anybody anything, or just after a question of its was closed at
        // the bound: its portal backend may be only starting (GNOME's ends when its question is closed, and
        // the next call meets it started again but not yet casting, at any step). Asked again once, a moment
        // later, within the same bound.
        if ((flight.stage != Flight::Stage::start || flight.after_a_close) && !flight.asked_again) {
            g_printerr("kiru: %s; asking again\n", why.c_str());
            flight.asked_again = true;
            close_session(flight);
            flight.stage = Flight::Stage::create;
            flight.again.start(ask_again_after, "the screen cast asked again", [this] {
                if (flight_) step(*flight_);
            });
            return;
        }
        // Refused once the user had chosen a monitor: a desktop that cannot cast what it offers (KDE's
        // virtual outputs); asking again would only ask the user again. Otherwise the next capture tries.
        const bool after_asking =
            flight.stage == Flight::Stage::start && !flight.token && !flight.after_a_close;
        return fall_back(flight, why, after_asking);
    }
    switch (flight.stage) {
        case Flight::Stage::create: {
            const char* session = nullptr;
            if (!g_variant_lookup(results, "session_handle", "&s", &session) || !session)
                return finish(make_error(failure("портал не открыл сеанс")));
            flight.session = session;
            flight.stage = Flight::Stage::select;
            return step(flight);
        }
        case Flight::Stage::select:
            flight.stage = Flight::Stage::start;
            return step(flight);
        case Flight::Stage::start: {
            flight.answered = Clock::now();
            times_.start_ms = ms_since(flight.started);
            // A token is good for one start: the new one replaces it, and none means the old one is spent.
            const char* token = nullptr;
            g_variant_lookup(results, "restore_token", "&s", &token);
            keep_token(token ? token : "");
            glib::VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
            if (!streams || g_variant_n_children(streams.get()) < 1)
                return finish(make_error(failure("портал не дал экран")));
            GVariant* properties = nullptr;
            g_variant_get_child(streams.get(), 0, "(u@a{sv})", &flight.node, &properties);
            glib::VariantPtr owned(properties);
            flight.stage = Flight::Stage::remote;
            // The desktop has answered, its question behind it: now the frame comes or the wait ends.
            // A cast that never delivers (a compositor that draws nothing for it) is no way to take pictures:
            // the Screenshot portal takes this one and the rest.
            flight.bound.start(frame_bound_, "the screen cast's frame bound", [this] {
                if (flight_)
                    fall_back(*flight_,
                              "no frame came within " + std::to_string(frame_bound_.count()) + " ms", false);
            });
            return open_remote(flight);
        }
        default:
            return;
    }
}

void ScreenCast::open_remote(Flight& flight) {
    g_dbus_connection_call_with_unix_fd_list(
        bus_.get(), portal_name, portal_path, screencast_interface, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", flight.session.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(frame_bound_.count()), nullptr, flight.cancel.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto weak = glib::reclaim<std::weak_ptr<Flight>>(data);
            GError* raw = nullptr;
            GUnixFDList* raw_fds = nullptr;
            glib::VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                                   &raw_fds, result, &raw));
            glib::ObjectPtr<GUnixFDList> fds(raw_fds);
            glib::ErrorPtr error(raw);
            glib::guarded("the screen cast's remote", [&] {
                auto flight = weak->lock();
                if (!flight || !flight->owner) return;
                flight->owner->start_frame(*flight, error.get(), reply.get(), fds.get());
            });
        },
        glib::box(std::weak_ptr<Flight>(flight_)));
}

void ScreenCast::start_frame(Flight& flight, const GError* error, GVariant* reply, GUnixFDList* fds) {
    if (error) return finish(make_error(failure(describe_error(error))));
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    GError* raw = nullptr;
    const int fd = fds ? g_unix_fd_list_get(fds, index, &raw) : -1;
    glib::ErrorPtr fd_error(raw);
    if (fd < 0) return finish(make_error(failure("портал не дал PipeWire")));
    flight.stage = Flight::Stage::frame;
    flight.frame = std::make_unique<PipeWireFrame>();
    std::weak_ptr<Flight> weak = flight_;
    // Frames made after the call, which came after the window was hidden.
    auto started = flight.frame->start(fd, flight.node, flight.started, *flight.into, [weak](Status taken) {
        auto f = weak.lock();
        if (!f || !f->owner) return;
        ScreenCast* self = f->owner;
        self->times_.frame_ms = ms_since(f->answered);
        // A cast that cannot deliver: the Screenshot portal takes this picture.
        if (!taken) return self->fall_back(*f, taken.error(), false);
        self->failures_in_a_row_ = 0;
        self->finish(std::move(taken));
    });
    if (!started) fall_back(flight, started.error(), false);
}

void ScreenCast::fall_back(Flight& flight, const std::string& why, bool for_the_run) {
    // One failure may be the desktop's passing state; failing every time is a desktop that cannot cast, and
    // each try would cost the user a wait.
    if (for_the_run || ++failures_in_a_row_ >= failures_before_giving_up) cast_unavailable_ = true;
    g_printerr("kiru: no screen cast (%s); %s through the Screenshot portal\n", why.c_str(),
               cast_unavailable_ ? "screenshots" : "this screenshot");
    // The flight ends here without an answer; the Screenshot portal answers in its place.
    Taken done = std::move(flight.done);
    codec::ScanlineImage* into = flight.into;
    const std::vector<platform::Monitor> layout = std::move(flight.layout);
    finish(Status::success());
    times_ = {};
    screenshot_.ask(layout, *into, std::move(done));
}

void ScreenCast::keep_token(std::string token) {
    const std::string path = token_path();
    if (path.empty()) return;
    // Off the UI thread, before the next capture reads it.
    auto pushed = files_.push([path, token = std::move(token)] {
        if (auto kept = write_token(path, token); !kept)
            g_printerr("kiru: the screen cast's restore token was not kept: %s\n", kept.error().c_str());
    });
    if (!pushed)
        g_printerr("kiru: the screen cast's restore token was not kept: %s\n", pushed.error().c_str());
}

void ScreenCast::close_session(Flight& flight) {
    if (flight.session.empty()) return;
    close_on_portal(bus_.get(), flight.session, session_interface);
    flight.session.clear();
}

void ScreenCast::finish(Status status) {
    std::shared_ptr<Flight> flight = std::move(flight_);
    if (!flight) return;
    flight->owner = nullptr;
    request_.cancel();
    flight->bound.cancel();
    flight->again.cancel();
    g_cancellable_cancel(flight->cancel.get());
    // The stream first, then the session: the desktop stops casting at once.
    flight->frame.reset();
    close_session(*flight);
    // Last: `done` may start the next capture.
    if (Taken done = std::move(flight->done)) done(std::move(status));
}

}  // namespace kiru::portal
