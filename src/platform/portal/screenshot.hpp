#pragma once
// Screen capture on a Wayland desktop, through the desktop portal (org.freedesktop.portal.Screenshot on the
// session bus, not interactive). Through Xwayland the root window shows no native Wayland window (reading it
// fails with BadMatch or comes back black), so there the portal is the one way for a program without
// privileges to see the screen.
//
// Over GDBus rather than libportal: the exchange is one method call and one signal; GIO is already linked
// for the tray; and this way the bound on the wait and the tell-tale of a missing portal (the bus knows no
// such service or interface) stay ours — libportal reports both as a generic failure and never gives up.
//
// The portal hands over the whole desktop as a PNG file. The first display is cut out of it: the first
// monitor of the layout asked for — on a Wayland session Xwayland's RandR list (GDK's too), which Xwayland
// builds from the compositor's outputs in the order the compositor announced them (sway: the order the
// outputs were created), in logical coordinates when an output is scaled. The picture
// is in the pixels of the largest scale among the outputs; the cut is converted to those pixels.
//
// The file is read and cut on a thread of its own, then removed when the portal made it for this call
// (picture.hpp says which). A file written before the call (a name made from the time in whole seconds,
// named again within a second) is not taken: the portal is asked once more when the name has changed.
// Whether the desktop has answered a capture before, in an earlier run, a marker in the state folder says,
// read and written off the UI thread too. UI thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/serial_worker.hpp"
#include "platform/displays.hpp"
#include "platform/portal/request.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace kiru::portal {

// What the page shows: each fits the banner, with what to do where there is something.
inline constexpr std::string_view no_portal_text = "Снимок недоступен: установите xdg-desktop-portal";
inline constexpr std::string_view no_bus_text = "Снимок недоступен: нет сеансовой шины D-Bus";
inline constexpr std::string_view failure_text = "Рабочий стол не сделал снимок";
inline constexpr std::string_view no_answer_text = "Рабочий стол не ответил на запрос снимка за";
inline constexpr std::string_view cancelled_text = "Снимок экрана отменён на рабочем столе";
inline constexpr std::string_view refused_text = "Снимок запрещён: разрешите его в настройках рабочего стола";
inline constexpr std::string_view busy_text = "Снимок экрана уже делается";
// Beside the other state of the program: that the desktop has answered a capture once.
inline constexpr std::string_view answered_marker = "screenshot-answered";

// "Рабочий стол не сделал снимок: <reason>", the reason cut to the banner's room.
std::string failure(std::string_view reason);
// That the desktop gave no answer within `bound`.
std::string no_answer(std::chrono::milliseconds bound);
// What a Response code means (the portal's documentation gives three): the user's cancel or refusal said as
// such, with where to allow it.
std::string response_text(std::uint32_t code);

struct Options {
    // The bus to find the portal on; empty for the session bus.
    std::string bus_address;
    // How long the portal is given to answer, from the call on.
    std::chrono::milliseconds answer_bound{10000};
    // … until it has answered once: a desktop may first ask its user whether screenshots are allowed, and
    // never answer at all while nobody does.
    std::chrono::milliseconds first_answer_bound{60000};
    // Where the program keeps its state ($XDG_STATE_HOME/kiru); empty: nothing is kept between runs.
    std::string state_dir;
};

// What a capture under way was asked with, through either portal: answered once, on the main context it
// was asked on.
struct Asked {
    Asked(const std::vector<platform::Monitor>& layout, codec::ScanlineImage& into,
          platform::Asker::Taken done);

    std::vector<platform::Monitor> layout;  // its first monitor is the one asked for
    codec::ScanlineImage* into;
    platform::Asker::Taken done;
    std::chrono::steady_clock::time_point started;
    glib::MainContextPtr context;  // where the callbacks run
};

class Screenshot final : public platform::Asker {
  public:
    explicit Screenshot(Options options = {});
    ~Screenshot() override;
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;

    // The picture comes at the portal's size, the first monitor of `layout` cut out of the whole desktop.
    void ask(const std::vector<platform::Monitor>& layout, codec::ScanlineImage& into, Taken done) override;
    // No capture under way, and no reply to one still to come: a main context of the caller's own (a tool
    // that waits for the answer) may go.
    bool idle() const { return !flight_ && !request_.call_pending(); }

    // Where the last capture's time went, for the benchmark.
    struct Times {
        double portal_ms = 0;  // from the call to the portal's answer
        double decode_ms = 0;
        double crop_ms = 0;
    };
    const Times& last_times() const { return times_; }

  private:
    struct Flight;
    struct Read;

    Status connect();
    void ask(Flight& flight);
    void bound_answer(std::chrono::milliseconds bound);
    std::string marker_path() const;
    void remember_answered();
    void on_refused(const GError* error);
    void on_response(std::uint32_t code, std::string uri);
    void read_off_thread(std::string path, bool remove);
    void clean_up_after(const std::string& handle, std::chrono::system_clock::time_point asked);
    void finish(Status status);

    Options options_;
    glib::ObjectPtr<GDBusConnection> bus_;
    Request request_;
    std::shared_ptr<Flight> flight_;  // the capture under way
    bool answered_before_ = false;
    Times times_;
    // Requests given up on, whose late answers are still listened for.
    std::vector<std::unique_ptr<Request>> late_;
    // Decodes and cuts the portal's picture, off the UI thread; joined before the next and at the end.
    std::thread reader_;
    // The answered marker, read and written off the UI thread; what is queued is done before the backend
    // goes.
    SerialWorker files_;
};

}  // namespace kiru::portal
