#pragma once
// Screen capture on a Wayland desktop through the desktop portal's screen cast
// (org.freedesktop.portal.ScreenCast) and one PipeWire frame: silent (a desktop's Screenshot may play a
// shutter sound, which would go into the call), asked about once, and no file written.
//
// The first capture asks the desktop for one monitor with the pointer hidden, persist_mode 2: the desktop
// asks its user which monitor (or, once allowed, nothing) and hands back a restore token, kept privately in
// the program's state folder and replaced after every start (a token is good for one start; a refused one
// means the desktop asks again). So the captured display is the monitor the user chose once, remembered by
// the token: Wayland lets no program list the monitors it could pick from itself. Each capture is a session
// of its own, closed once its first frame has come: every frame of a new cast is drawn after the window was
// hidden, and nothing is cast between captures.
//
// Where the desktop has no screen cast, refuses one after its user chose a monitor, or refuses or casts no
// frame in time twice in a row, the Screenshot portal (portal::Screenshot) takes the pictures instead, for
// the rest of the run; a single failure costs only that capture the cast. A refusal before the desktop asked
// anything, or after the last capture closed the desktop's question at its bound, is asked again once: a
// portal backend that is only starting refuses so. A cancel of the start that comes sooner than anybody could
// have read a question is no user's: the desktop cannot ask (KDE without its chooser's QML module), and the
// Screenshot portal takes that capture as after a failure. The restore token is read and written on a thread
// of its own, never the UI thread's.
// Where no session manager links the cast's stream, PipeWireFrame links it itself. What the desktop shows
// meanwhile is its own: GNOME's screen-sharing indicator in the top bar, in the picture too. UI thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_worker.hpp"
#include "platform/displays.hpp"
#include "platform/portal/request.hpp"
#include "platform/portal/screenshot.hpp"
#include "support/glib/owned.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;
typedef struct _GVariant GVariant;
typedef struct _GUnixFDList GUnixFDList;
typedef struct _GVariantBuilder GVariantBuilder;

namespace kiru::portal {

// Where the restore token is kept, under Options::state_dir.
inline constexpr std::string_view token_file = "screencast-token";

class ScreenCast final : public platform::Asker {
  public:
    // The bounds of `options` apply to the desktop's answer to the start (the first one, with no token yet,
    // is when the desktop asks its user); `frame_bound` to the frame after it.
    explicit ScreenCast(Options options, std::chrono::milliseconds frame_bound = std::chrono::seconds(3));
    ~ScreenCast() override;
    ScreenCast(const ScreenCast&) = delete;
    ScreenCast& operator=(const ScreenCast&) = delete;

    // The desktop's chosen monitor, at its own size; `layout` is for the Screenshot portal's cut, should
    // it take the picture.
    void ask(const std::vector<platform::Monitor>& layout, codec::ScanlineImage& into, Taken done) override;
    // No capture under way, and no reply to one still to come (see Screenshot::idle).
    bool idle() const { return !flight_ && !request_.call_pending() && screenshot_.idle(); }

    // Where the last capture's time went, for the benchmark and the log.
    struct Times {
        bool screencast = false;  // false: the Screenshot portal took it
        double start_ms = 0;      // from the call to the desktop's answer to Start
        double frame_ms = 0;      // from there to the frame, converted
    };
    const Times& last_times() const { return times_; }

    struct Flight;

  private:
    Status connect();
    void on_refused(Flight& flight, const GError* error);
    // The wait for the desktop's answer, `bound` from `from`.
    void bound_answer(std::chrono::milliseconds bound, std::chrono::steady_clock::time_point from);
    // Once the token is read: the cursor modes, once a run, then the exchange's steps.
    void begin(Flight& flight);
    void step(Flight& flight);
    void request(const char* method, std::function<GVariant*(GVariantBuilder& options)> args);
    void on_response(Flight& flight, std::uint32_t code, GVariant* results);
    void open_remote(Flight& flight);
    void start_frame(Flight& flight, const GError* error, GVariant* reply, GUnixFDList* fds);
    // The Screenshot portal takes this capture; the rest of the run too when `for_the_run`, or when the
    // cast has failed too often in a row.
    void fall_back(Flight& flight, const std::string& why, bool for_the_run);
    void close_session(Flight& flight);
    void finish(Status status);
    std::string token_path() const;
    // Replaces the kept token (empty: removes it), off the UI thread; the next capture reads it after.
    void keep_token(std::string token);

    Options options_;
    std::chrono::milliseconds frame_bound_;
    Screenshot screenshot_;                      // the fallback
    bool cast_unavailable_ = false;              // for the rest of the run
    int failures_in_a_row_ = 0;                  // captures the cast failed for, since one it took
    bool closed_a_request_ = false;              // by the last capture, at its bound
    std::optional<std::uint32_t> cursor_modes_;  // what the desktop offers, asked once
    glib::ObjectPtr<GDBusConnection> bus_;
    Request request_;  // the step under way
    std::shared_ptr<Flight> flight_;
    Times times_;
    // The restore token's reads and writes, in order; what is queued is done before the backend goes.
    SerialWorker files_;
};

}  // namespace kiru::portal
