// Screen capture through the desktop portal, step by step, beside the X11 path at the same size. The
// sessions are set up by bench/portal_capture_bench.py, which runs this program in each:
//
//   portal_capture_bench --content FILE W H   writes the desktop-like picture both sessions show
//   portal_capture_bench --portal ROUNDS      in a Wayland session with the portal (its bus, its Xwayland)
//   portal_capture_bench --x11 ROUNDS         on an X server showing the picture as its root window
//
// Each measuring run prints its figures and ends with one line "RESULT {…}" for the driver. Asserts nothing.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "commands/capture.hpp"
#include "figures.hpp"
#include "platform/portal/screencast.hpp"
#include "platform/portal/screenshot.hpp"
#include "platform/x11/displays.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/wait.hpp"

namespace {

using kiru::bench::Clock;
using kiru::bench::ms_since;
using kiru::bench::Samples;

// The command needs a shell; here there is no window to hide, so no 200 ms wait either.
class NoWindowShell : public kiru::platform::Shell {
  public:
    kiru::platform::Window* find_window(std::string_view) override { return nullptr; }
    kiru::Status emit(std::string_view, const nlohmann::json&) override { return {}; }
    bool request_exit(int) override { return false; }
    [[noreturn]] void exit_now(int code) override { std::exit(code); }
    // The capture's worker hands its answer back to this thread's loop, as the program's shell does.
    void post(std::function<void()> task) override { kiru::glib::run_soon("a bench task", std::move(task)); }
};

// A desktop as a screenshot sees it: an editor's lines of code on the left, prose on the right, a gradient
// along the top and a photo-like patch of noise over smooth colour. Glyphs are small blocks of ink with gaps,
// which is what text amounts to for a compressor.
kiru::codec::ScanlineImage desktop_picture(int width, int height) {
    kiru::codec::ScanlineImage image;
    if (!image.reset(width, height)) std::exit(1);
    std::mt19937 random(12345);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::uint8_t* p = image.row(y) + 4 * x;
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    const int top = height / 12;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (y < top) {
                put(x, y, static_cast<std::uint8_t>(40 + 180 * x / width), 90,
                    static_cast<std::uint8_t>(200 - 150 * y / top));
            } else if (x < width * 11 / 20) {
                put(x, y, 30, 32, 38);  // the editor's dark background
            } else {
                put(x, y, 246, 246, 242);  // a page of prose
            }
        }
    }
    // Lines of glyphs: 8×16 cells, ink in most of them, lines of varying length and indent.
    auto text = [&](int x0, int x1, bool dark_ink, int seed_colours) {
        for (int line = top + 8; line + 16 < height; line += 20) {
            int indent = static_cast<int>(random() % 6) * 16;
            int end = x0 + indent +
                      static_cast<int>(random() % static_cast<unsigned>(std::max(1, x1 - x0 - indent)));
            std::uint8_t r = dark_ink ? 20 : static_cast<std::uint8_t>(120 + random() % seed_colours);
            std::uint8_t g = dark_ink ? 20 : static_cast<std::uint8_t>(140 + random() % seed_colours);
            std::uint8_t b = dark_ink ? 24 : static_cast<std::uint8_t>(160 + random() % seed_colours);
            for (int cell = x0 + indent; cell + 8 <= std::min(end, x1); cell += 8) {
                if (random() % 6 == 0) continue;  // a space
                unsigned shape = random();
                for (int dy = 3; dy < 14; ++dy) {
                    for (int dx = 1; dx < 7; ++dx) {
                        if ((shape >> ((dy * 7 + dx) % 31)) & 1) put(cell + dx, line + dy, r, g, b);
                    }
                }
            }
        }
    };
    text(16, width * 11 / 20 - 16, false, 90);
    text(width * 11 / 20 + 24, width - 24, true, 1);
    // The photo: a quarter of the width, smooth colour with grain.
    const int px = width * 3 / 5, py = height / 2, pw = width / 4, ph = height / 3;
    for (int y = py; y < std::min(height, py + ph); ++y) {
        for (int x = px; x < std::min(width, px + pw); ++x) {
            int grain = static_cast<int>(random() % 24) - 12;
            auto c = [&](int v) { return static_cast<std::uint8_t>(std::clamp(v + grain, 0, 255)); };
            put(x, y, c(90 + 100 * (x - px) / pw), c(140 - 60 * (y - py) / ph),
                c(70 + 40 * (x + y - px - py) / (pw + ph)));
        }
    }
    return image;
}

struct Figures {
    Samples capture, portal, decode, crop, encode, base64, command;
    Samples stall;  // the longest the UI thread's loop was held during one command
    std::size_t png_bytes = 0;
};

// Encoding and base64 as the command does them, timed apart.
void encode_and_base64(const kiru::codec::ScanlineImage& image, kiru::codec::PngEncoder& encoder,
                       std::vector<std::uint8_t>& png, std::string& text, Figures& f, bool keep) {
    auto t = Clock::now();
    if (!encoder.encode(image, png)) std::exit(1);
    double encode_ms = ms_since(t);
    t = Clock::now();
    text = "data:image/png;base64,";
    kiru::codec::append_base64(png.data(), png.size(), text);
    double base64_ms = ms_since(t);
    if (!keep) return;
    f.encode.add(encode_ms);
    f.base64.add(base64_ms);
    f.png_bytes = png.size();
}

void print(const char* what, const Figures& f, int width, int height, int rounds) {
    std::printf("%s, %dx%d: %d rounds after one warm-up, median (min) in ms\n", what, width, height, rounds);
    auto row = [](const char* name, const Samples& s) {
        if (!s.v.empty()) std::printf("  %-44s %8.1f (%7.1f)\n", name, s.median(), s.min());
    };
    row("capture (backend's call to its answer)", f.capture);
    row("  portal: Screenshot call to Response", f.portal);
    row("  decode the portal's PNG (libspng)", f.decode);
    row("  crop to the first monitor, opaque", f.crop);
    row("encode (the project's PNG writer)", f.encode);
    row("base64 + data URL", f.base64);
    row("capture_screenshot, call to answer, no wait", f.command);
    row("  the loop's longest hold during it", f.stall);
    std::printf("  PNG sent: %zu bytes\n", f.png_bytes);
    std::printf(
        "RESULT {\"what\":\"%s\",\"width\":%d,\"height\":%d,\"capture\":%.1f,\"portal\":%.1f,\"decode\":%.1f,"
        "\"crop\":%.1f,\"encode\":%.1f,\"base64\":%.1f,\"command\":%.1f,\"stall\":%.1f,\"png_bytes\":%zu}\n",
        what, width, height, f.capture.median(), f.portal.median(), f.decode.median(), f.crop.median(),
        f.encode.median(), f.base64.median(), f.command.median(), f.stall.max(), f.png_bytes);
    std::fflush(stdout);
}

int write_content(const char* path, int width, int height) {
    auto image = desktop_picture(width, height);
    kiru::codec::PngEncoder encoder;
    std::vector<std::uint8_t> png;
    if (!encoder.encode(image, png)) return 1;
    std::FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size()) return 1;
    return std::fclose(f) == 0 ? 0 : 1;
}

// The command itself, as the page calls it: through the table's ScreenCapture, the loop run until it answers.
// A 1 ms tick on the loop shows the longest the loop was held meanwhile (what the window's events would
// wait).
void time_command(kiru::platform::Displays displays, int rounds, Figures& f) {
    NoWindowShell shell;
    kiru::commands::ScreenCapture command(shell, displays);
    for (int round = 0; round <= rounds; ++round) {
        std::string answer;
        struct Ticks {
            Clock::time_point last = Clock::now();
            double longest = 0;
        } ticks;
        guint tick = g_timeout_add(
            1,
            +[](gpointer p) -> gboolean {
                auto* t = static_cast<Ticks*>(p);
                const auto now = Clock::now();
                t->longest =
                    std::max(t->longest, std::chrono::duration<double, std::milli>(now - t->last).count());
                t->last = now;
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        auto t = Clock::now();
        command.run([&](std::string text) { answer = std::move(text); });
        kiru::glib::run_until(nullptr, [&] { return !answer.empty(); });
        double ms = ms_since(t);
        g_source_remove(tick);
        if (answer.find("\"ok\":true") == std::string::npos) {
            std::printf("command failed: %.300s\n", answer.c_str());
            std::exit(1);
        }
        if (round) {
            f.command.add(ms);
            f.stall.add(std::max(ticks.longest, ms_since(ticks.last)));
        }
    }
}

// A capture through the portal, waited for on a main context of its own.
template <class Portal>
kiru::Status wait_for(Portal& portal, const std::vector<kiru::platform::Monitor>& layout,
                      kiru::codec::ScanlineImage& image) {
    kiru::glib::OwnContext own;
    std::optional<kiru::Status> taken;
    portal.ask(layout, image, [&](kiru::Status s) { taken = std::move(s); });
    kiru::glib::run_until(own.get(), [&] { return taken && portal.idle(); });
    return *taken;
}

// Captures rounds + 1 times (the first warms up) through `take`, each encoded as the command would;
// `checked` says why a capture does not count (nullptr: it does) and adds the backend's own split of its
// time. Then the command, through `displays`.
template <class Take, class Checked>
int measure(const char* what, kiru::platform::Displays displays, Take take, int rounds, Checked checked) {
    Figures f;
    kiru::codec::ScanlineImage image;
    kiru::codec::PngEncoder encoder;
    std::vector<std::uint8_t> png;
    std::string text;
    for (int round = 0; round <= rounds; ++round) {
        auto t = Clock::now();
        auto taken = take(image);
        double ms = ms_since(t);
        if (!taken) {
            std::printf("%s: capture failed: %s\n", what, taken.error().c_str());
            return 1;
        }
        if (const char* wrong = checked(f, round > 0)) {
            std::printf("%s: %s\n", what, wrong);
            return 1;
        }
        encode_and_base64(image, encoder, png, text, f, round > 0);
        if (round) f.capture.add(ms);
    }
    time_command(displays, rounds, f);
    print(what, f, image.width(), image.height(), rounds);
    return 0;
}

// Xwayland's list, as the program has it on a Wayland session.
std::vector<kiru::platform::Monitor> listed(kiru::x11::Displays& monitors) {
    auto listed = monitors.enumerate();
    if (!listed || listed->empty()) {
        std::printf("no monitors: %s\n", listed ? "empty list" : listed.error().c_str());
        std::exit(1);
    }
    return *listed;
}

// The screen cast: the desktop's question answered before (the restore token in KIRU_STATE), each capture a
// session of its own.
int measure_screencast(int rounds) {
    kiru::x11::Displays monitors;
    const char* state = std::getenv("KIRU_STATE");
    kiru::portal::ScreenCast cast({.bus_address = "",
                                   .answer_bound = std::chrono::seconds(10),
                                   .first_answer_bound = std::chrono::seconds(60),
                                   .state_dir = state ? state : ""});
    const auto layout = listed(monitors);
    return measure(
        "screencast", {.monitors = &monitors, .asker = &cast},
        [&](kiru::codec::ScanlineImage& image) { return wait_for(cast, layout, image); }, rounds,
        [&](Figures& f, bool counts) -> const char* {
            if (!cast.last_times().screencast) return "the Screenshot portal answered, not the screen cast";
            if (counts) {
                f.portal.add(cast.last_times().start_ms);
                f.decode.add(cast.last_times().frame_ms);
            }
            return nullptr;
        });
}

int measure_portal(int rounds) {
    kiru::x11::Displays monitors;  // Xwayland's list
    kiru::portal::Screenshot portal;
    const auto layout = listed(monitors);
    return measure(
        "portal", {.monitors = &monitors, .asker = &portal},
        [&](kiru::codec::ScanlineImage& image) { return wait_for(portal, layout, image); }, rounds,
        [&](Figures& f, bool counts) -> const char* {
            if (counts) {
                f.portal.add(portal.last_times().portal_ms);
                f.decode.add(portal.last_times().decode_ms);
                f.crop.add(portal.last_times().crop_ms);
            }
            return nullptr;
        });
}

int measure_x11(int rounds) {
    kiru::x11::Displays displays;
    auto listed = displays.enumerate();
    if (!listed || listed->empty()) return 1;
    const kiru::platform::Monitor first = listed->front();
    return measure(
        "x11", {.monitors = &displays, .grabber = &displays},
        [&](kiru::codec::ScanlineImage& image) {
            return displays.grab(first, first.width, first.height, image);
        },
        rounds, [](Figures&, bool) -> const char* { return nullptr; });
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--content" && argc == 5)
        return write_content(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (mode == "--portal") return measure_portal(rounds);
    if (mode == "--x11") return measure_x11(rounds);
    if (mode == "--screencast") return measure_screencast(rounds);
    std::fprintf(stderr,
                 "usage: %s --content FILE W H | --portal [ROUNDS] | --screencast [ROUNDS] | --x11 [ROUNDS]\n"
                 "(bench/portal_capture_bench.py sets up the sessions and runs these)\n",
                 argv[0]);
    return 2;
}
