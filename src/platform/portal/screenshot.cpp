#include "platform/portal/screenshot.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "codec/utf8.hpp"
#include "platform/portal/bus.hpp"
#include "platform/portal/picture.hpp"
#include "platform/portal/state_files.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

namespace {

using Clock = std::chrono::steady_clock;

// The banner has room for a line: the reason is cut to fit beside the lead.
constexpr std::size_t text_room = 60;

}  // namespace

std::string failure(std::string_view reason) {
    const std::string lead = std::string(failure_text) + ": ";
    return lead + codec::cut_to(reason, text_room - codec::text_length(lead));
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

// One capture under way. Shared with what answers it later (the marker's read, the picture's), which may
// outlive both the capture and the backend.
struct Screenshot::Flight : Asked {
    using Asked::Asked;
    Screenshot* owner = nullptr;                  // null once the capture has ended
    std::chrono::system_clock::time_point asked;  // when the portal was last asked: its file is newer
    glib::Timer timer;                            // on `context`, where it was started
    glib::Timer again;                            // asking once more for a picture newer than the one named
    bool asked_again = false;
};

// A picture read off the UI thread: what it needs, and what it gives back.
struct Screenshot::Read {
    std::string path;
    bool remove = false;
    std::vector<platform::Monitor> layout;
    codec::ScanlineImage image;  // the capture's buffer, lent for the read
    Status status;
    ReadTimes times;
    glib::MainContextPtr context;
    std::weak_ptr<Flight> flight;
};

Asked::Asked(const std::vector<platform::Monitor>& layout, codec::ScanlineImage& into,
             platform::Asker::Taken done)
    : layout(layout),
      into(&into),
      done(std::move(done)),
      started(std::chrono::steady_clock::now()),
      context(g_main_context_ref_thread_default()) {}

Screenshot::Screenshot(Options options) : options_(std::move(options)) {}

Screenshot::~Screenshot() {
    if (reader_.joinable()) reader_.join();
    if (!flight_) return;
    // Ended without an answer: "done" is not called once the backend is gone.
    flight_->done = nullptr;
    finish(Status::success());
}

Status Screenshot::connect() {
    if (auto connected = keep_connected(bus_, options_.bus_address); !connected)
        return make_error(std::string(no_bus_text) + " (" + connected.error() + ")");
    return Status::success();
}

std::string Screenshot::marker_path() const {
    return options_.state_dir + "/" + std::string(answered_marker);
}

void Screenshot::remember_answered() {
    if (answered_before_) return;
    answered_before_ = true;
    if (options_.state_dir.empty()) return;
    // Only that the desktop answered once: its first-use question, if it has one, is behind the user. Not
    // kept, it is asked with the longer wait once more: nothing to tell the user.
    (void)files_.push([path = marker_path()] { (void)mark(path); });
}

void Screenshot::ask(const std::vector<platform::Monitor>& layout, codec::ScanlineImage& into, Taken done) {
    if (flight_) {
        done(make_error(std::string(busy_text)));
        return;
    }
    if (auto connected = connect(); !connected) {
        done(connected);
        return;
    }
    times_ = {};
    auto flight = std::make_shared<Flight>(layout, into, std::move(done));
    flight->owner = this;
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
            Screenshot* self = flight->owner;
            if (answered) {
                self->answered_before_ = true;
                self->bound_answer(self->options_.answer_bound);
            }
            self->ask(*flight);
        });
}

void Screenshot::bound_answer(std::chrono::milliseconds bound) {
    auto expired = [this, bound] {
        // Tells the portal the answer is no longer wanted, which takes its question off the screen.
        if (request_.waiting()) {
            const std::string handle = request_.handle();
            request_.close();
            clean_up_after(handle, flight_->asked);
        }
        finish(make_error(no_answer(bound)));
    };
    // From the call on, whenever it is set.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flight_->started);
    flight_->timer.start(std::max(bound - spent, std::chrono::milliseconds(0)), "the portal's answer bound",
                         std::move(expired));
}

void Screenshot::ask(Flight& flight) {
    flight.asked = std::chrono::system_clock::now();
    request_.send(
        bus_.get(),
        {.interface = screenshot_interface,
         .method = "Screenshot",
         .args =
             [](const std::string& token) {
                 GVariantBuilder options;
                 g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                 g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                 g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
                 return g_variant_new("(sa{sv})", "", &options);
             },
         .timeout_ms = static_cast<int>(options_.first_answer_bound.count())},
        {.answered =
             [this](std::uint32_t code, GVariant* results) {
                 const char* uri = nullptr;
                 g_variant_lookup(results, "uri", "&s", &uri);
                 on_response(code, uri ? uri : "");
             },
         .refused = [this](const GError* error) { on_refused(error); },
         .malformed = [this] { finish(make_error(failure("непонятный ответ портала"))); }});
}

void Screenshot::on_refused(const GError* error) {
    if (means_no_portal(error)) return finish(make_error(std::string(no_portal_text)));
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return finish(make_error(no_answer(options_.first_answer_bound)));
    finish(make_error(failure(describe_error(error))));
}

void Screenshot::on_response(std::uint32_t code, std::string uri) {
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
void Screenshot::read_off_thread(std::string path, bool remove) {
    if (reader_.joinable()) reader_.join();  // the last read has answered already; its thread ends
    auto read = std::make_shared<Read>();
    read->path = std::move(path);
    read->remove = remove;
    read->layout = flight_->layout;
    read->image = std::move(*flight_->into);
    read->context.reset(g_main_context_ref(flight_->context.get()));
    read->flight = flight_;
    reader_ = std::thread([read] {
        read->status = read_cropped(
            read->path,
            [&](int width, int height) {
                return monitor_in_picture(read->layout, read->layout.front(), width, height);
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
                    Screenshot* self = flight->owner;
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
void Screenshot::clean_up_after(const std::string& handle, std::chrono::system_clock::time_point asked) {
    std::erase_if(late_, [](const std::unique_ptr<Request>& late) { return !late->waiting(); });
    auto& late = late_.emplace_back(std::make_unique<Request>());
    late->listen(
        bus_.get(), handle,
        {.answered =
             [asked](std::uint32_t code, GVariant* results) {
                 const char* uri = nullptr;
                 if (code != 0 || !g_variant_lookup(results, "uri", "&s", &uri) || !uri) return;
                 glib::CharPtr path(g_filename_from_uri(uri, nullptr, nullptr));
                 if (path &&
                     examine_portal_file(path.get(), env("TMPDIR"), env("XDG_RUNTIME_DIR"), asked).removable)
                     ::unlink(path.get());
             },
         .malformed = [] {}},
        std::chrono::minutes(2));
}

void Screenshot::finish(Status status) {
    std::shared_ptr<Flight> flight = std::move(flight_);
    flight->owner = nullptr;
    request_.cancel();
    flight->timer.cancel();
    flight->again.cancel();
    // Last: `done` may start the next capture.
    if (Taken done = std::move(flight->done)) done(std::move(status));
}

}  // namespace kiru::portal
