// Screen capture, end to end and step by step, on 3840×2160 and 1920×1080 Xvfb screens showing desktop-like
// content (code in an editor, prose, a gradient, a photo-like patch). Side by side in the same run: the path
// the program takes (MIT-SHM, one conversion pass, its own PNG encoder on up to two threads) and the
// straightforward one (XGetImage, libpng with its defaults). Prints the figures, and a summary of sizes and
// totals at the end; asserts nothing.
//
//   capture_bench                 starts Xvfb on :130 and :131 itself
//   capture_bench --display :0    measures an existing display as it is

#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_shell.hpp"
#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "commands/capture.hpp"
#include "platform/x11/displays.hpp"
#include "platform/x11/screen_reader.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "base/handle.hpp"
#include "figures.hpp"
#undef Status

// Paints a fixed test picture on an X screen, then times the steps from reading the screen to a
// base64 data URL. In measure(), one connection paints and stays open while a reader on the same
// display runs both paths in turn. Both paths share the conversion, the base64 step and the
// buffers; they differ in the read and the PNG encoder. The same function then times the real
// capture command, whose answer arrives through the benchmark's shell. Results gather in the
// global summary, which main() prints last, after starting and stopping one Xvfb per screen size
// unless it was given a display.
extern char** environ;

// XDestroyImage is a macro: the image's own destroy function.
static void destroy_image(XImage* image) {
    // A macro cannot be a template argument, so Handle gets this function instead. XDestroyImage
    // also frees image->data, so that buffer has to come from malloc.
    XDestroyImage(image);
}
using DisplayPtr = kiru::Handle<Display, XCloseDisplay>;
using ImagePtr = kiru::Handle<XImage, destroy_image>;

namespace {

using kiru::bench::Clock;
using kiru::bench::ms_since;
using kiru::bench::rss_mb;
using kiru::bench::Samples;

// CPU time of this thread: what the step itself costs, whatever else the machine is busy with.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds and nanoseconds both become milliseconds: 2 s and 500,000,000 ns give 2500. Only the
    // difference between two readings means anything.
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The same for every thread of the process: the PNG encoder's helper thread included.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// --- Content -----------------------------------------------------------------------------------------------

std::vector<std::string> code_lines() {
    std::vector<std::string> lines;
    std::ifstream in(KIRU_BENCH_SOURCE);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // An unreadable source file leaves the list empty. This one line keeps it non-empty, because
    // the painter takes the row number modulo lines.size().
    if (lines.empty()) lines.push_back("int main() { return 0; }");
    return lines;
}

// The chat window picks its text with row % 5, so the number of entries here and that 5 have to
// change together.
const char* const prose[] = {
    "Расскажите о проекте, которым вы гордитесь больше всего, и о своей роли в нём.",
    "The interviewer asked how the cache stays consistent when two writers race on the same key.",
    "A short answer: version every entry, compare-and-swap on write, and let the loser retry with backoff.",
    "Latency budget: 40 ms p99 for reads, 120 ms p99 for writes, measured at the load balancer.",
    "Next question: design a rate limiter for an API with a million tenants and bursty traffic.",
};

// Paints a desktop-like picture into the root window's background and keeps it there while `x` lives.
void paint_desktop(Display* x, bool photo) {
    int screen = DefaultScreen(x);
    Window root = RootWindow(x, screen);
    int w = DisplayWidth(x, screen), h = DisplayHeight(x, screen);
    // Everything is drawn into this off-screen pixmap and shown in one go at the end. It has the
    // root's depth, as a window's background pixmap must.
    Pixmap pixmap = XCreatePixmap(x, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  static_cast<unsigned>(DefaultDepth(x, screen)));
    GC gc = XCreateGC(x, pixmap, 0, nullptr);

    // Wallpaper: a smooth diagonal gradient over the whole screen.
    std::mt19937 random(1);
    // The null data pointer lets Xlib work out bytes_per_line first (0 means compute it, with rows
    // padded to 32 bits); the buffer is then allocated from that figure.
    ImagePtr owned_image(XCreateImage(x, DefaultVisual(x, screen),
                                      static_cast<unsigned>(DefaultDepth(x, screen)), ZPixmap, 0, nullptr,
                                      static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0));
    XImage* image = owned_image.get();
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * h));
    for (int y = 0; y < h; ++y) {
        for (int i = 0; i < w; ++i) {
            // t runs from 0 in the top left corner to just under 1 in the bottom right. Halfway,
            // at 0.5, the colour is (60, 80, 170).
            double t = (static_cast<double>(i) / w + static_cast<double>(y) / h) / 2;
            auto r = static_cast<unsigned long>(30 + 60 * t);
            auto g = static_cast<unsigned long>(60 + 40 * t);
            auto b = static_cast<unsigned long>(120 + 100 * t);
            // Packing red into the high byte assumes a TrueColor visual with 8 bits a channel in
            // that order, which the 24-bit Xvfb screens are expected to offer.
            XPutPixel(image, i, y, r << 16 | g << 8 | b);
        }
    }
    // A photo-like patch: smooth multi-octave value noise in warm tones, plus sensor noise.
    int pw = w / 4, ph = h / 3, px0 = w - pw - w / 40, py0 = h - ph - h / 20;
    // Hashes a lattice point and octave to a repeatable value from 0 to 1. The arithmetic is
    // unsigned because it relies on wrapping around, which would be undefined for signed integers.
    auto lattice = [](int i, int j, int octave) {
        std::uint32_t n = static_cast<std::uint32_t>(i) * 374761393u +
                          static_cast<std::uint32_t>(j) * 668265263u +
                          static_cast<std::uint32_t>(octave) * 982451653u;
        n = (n ^ (n >> 13)) * 1274126177u;
        return static_cast<double>((n ^ (n >> 16)) & 0xffff) / 65535.0;
    };
    // Sums five octaves at scales 6, 12, 24, 48 and 96 with weights 0.5 down to 0.03125, so the
    // result stays at or below 0.96875. Truncating to int finds the cell only because u and v are
    // not negative.
    auto noise = [&](double u, double v) {
        double sum = 0, amp = 0.5;
        for (int o = 0; o < 5; ++o) {
            double scale = 6.0 * (1 << o);
            double fu = u * scale, fv = v * scale;
            int iu = static_cast<int>(fu), iv = static_cast<int>(fv);
            double tu = fu - iu, tv = fv - iv;
            // Smoothstep, 3t² − 2t³, flattens the slope at the cell borders. With plain linear
            // weights the lattice would show as creases.
            tu = tu * tu * (3 - 2 * tu);
            tv = tv * tv * (3 - 2 * tv);
            double a = lattice(iu, iv, o), b = lattice(iu + 1, iv, o), c = lattice(iu, iv + 1, o),
                   d = lattice(iu + 1, iv + 1, o);
            // Bilinear blend of the cell's four corners: a and b along its upper edge, c and d
            // along its lower one.
            sum += amp * ((a * (1 - tu) + b * tu) * (1 - tv) + (c * (1 - tu) + d * tu) * tv);
            amp /= 2;
        }
        return sum;
    };
    // Without the photo the bound is 0, so the gradient stays visible there and the rest of the
    // picture is unchanged.
    for (int y = 0; y < (photo ? ph : 0); ++y) {
        for (int i = 0; i < pw; ++i) {
            double n = noise(static_cast<double>(i) / pw, static_cast<double>(y) / ph);
            double sky = static_cast<double>(y) / ph;
            // Grain from −3 to 3, added equally to all three channels. The generator has a fixed
            // seed, so every run paints the same pixels and PNG sizes can be compared between
            // runs.
            int grain = static_cast<int>(random() % 7) - 3;
            // The clamp matters: a negative or too large value would spill into the neighbouring
            // channel when packed. Towards the bottom red and green brighten while blue fades;
            // with n = 0.5 and no grain, red goes from about 99 to almost 166.
            auto r = static_cast<unsigned long>(
                std::clamp(255 * (0.35 + 0.6 * n) * (0.6 + 0.4 * sky) + grain, 0.0, 255.0));
            auto g = static_cast<unsigned long>(
                std::clamp(255 * (0.25 + 0.5 * n) * (0.7 + 0.3 * sky) + grain, 0.0, 255.0));
            auto b = static_cast<unsigned long>(
                std::clamp(255 * (0.15 + 0.4 * n) * (1.0 - 0.4 * sky) + grain, 0.0, 255.0));
            XPutPixel(image, px0 + i, py0 + y, r << 16 | g << 8 | b);
        }
    }
    XPutImage(x, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // The pixels have been handed to Xlib by now, so the client's copy, one full screen in size,
    // can go before any measuring starts.
    owned_image.reset();

    XFontStruct* font = XLoadQueryFont(x, "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1");
    if (!font) font = XLoadQueryFont(x, "fixed");
    if (font) XSetFont(x, gc, font->fid);
    // Without either font the layout still works, with 15-pixel lines and, further down, 6-pixel
    // characters.
    int line_height = font ? font->ascent + font->descent + 2 : 15;

    auto fill = [&](unsigned long colour, int rx, int ry, int rw, int rh) {
        XSetForeground(x, gc, colour);
        XFillRectangle(x, pixmap, gc, rx, ry, static_cast<unsigned>(rw), static_cast<unsigned>(rh));
    };
    // An editor: dark window with a title bar, line numbers and coloured code.
    int ex = w / 40, ey = h / 20, ew = w * 11 / 20, eh = h * 17 / 20;
    fill(0x2d2d30, ex, ey, ew, 28);
    fill(0x1e1e1e, ex, ey + 28, ew, eh - 28);
    fill(0x252526, ex, ey + 28, 48, eh - 28);
    auto lines = code_lines();
    static const char* const keywords[] = {"int",       "double",      "auto",       "const",  "for",
                                           "if",        "return",      "void",       "struct", "static",
                                           "namespace", "std::vector", "std::string"};
    int row = 0;
    // y is the text's baseline, so the first row starts one line height below the title bar. The
    // source repeats from its top when it has fewer lines than the window has rows.
    for (int y = ey + 28 + line_height; y < ey + eh - 4; y += line_height, ++row) {
        const std::string& line = lines[static_cast<std::size_t>(row) % lines.size()];
        std::string number = std::to_string(row + 1);
        XSetForeground(x, gc, 0x858585);
        XDrawString(x, pixmap, gc, ex + 6, y, number.c_str(), static_cast<int>(number.size()));
        int cx = ex + 56;
        std::istringstream words(line);
        std::size_t indent = line.find_first_not_of(' ');
        // Reading word by word drops the leading spaces, so the indent is put back by hand. A
        // blank line has no first non-space character and counts as indent 0.
        cx +=
            static_cast<int>(indent == std::string::npos ? 0 : indent) * (font ? font->max_bounds.width : 6);
        for (std::string word; words >> word;) {
            unsigned long colour = 0xd4d4d4;
            // Only a whole space-separated token matches: "return" is coloured, "return;" is not.
            // word[0] is valid below because >> never yields an empty word.
            if (std::find(std::begin(keywords), std::end(keywords), word) != std::end(keywords))
                colour = 0x569cd6;
            else if (word[0] == '"')
                colour = 0xce9178;
            else if (word.rfind("//", 0) == 0)
                colour = 0x6a9955;
            else if (std::isdigit(static_cast<unsigned char>(word[0])))
                colour = 0xb5cea8;
            XSetForeground(x, gc, colour);
            int len = static_cast<int>(word.size());
            XDrawString(x, pixmap, gc, cx, y, word.c_str(), len);
            // The extra character stands for the space after the word; runs of spaces inside a
            // line shrink to one.
            cx += (len + 1) * (font ? font->max_bounds.width : 6);
            // The test looks at where the next word would start, so the word just drawn may itself
            // reach past this margin.
            if (cx > ex + ew - 20) break;
        }
    }
    // A chat window: light panel with prose.
    int cx0 = ex + ew + w / 40, cw = w - cx0 - w / 40, ch = h / 2;
    fill(0xf3f3f3, cx0, ey, cw, 28);
    fill(0xffffff, cx0, ey + 28, cw, ch);
    row = 0;
    for (int y = ey + 28 + 2 * line_height; y < ey + ch; y += line_height + 4, ++row) {
        const char* text = prose[row % 5];
        XSetForeground(x, gc, row % 3 == 0 ? 0x1a73e8 : 0x202124);
        XDrawString(x, pixmap, gc, cx0 + 16, y, text, static_cast<int>(std::strlen(text)));
    }
    // A task bar.
    fill(0x202020, 0, h - 40, w, 40);
    for (int i = 0; i < 8; ++i) fill(0x3c3c3c + 0x101010 * (i % 3), 12 + i * 52, h - 34, 40, 28);

    // Setting the background does not repaint the window; XClearWindow does. The pixmap may be
    // freed right after, since the server keeps it for as long as the window uses it.
    XSetWindowBackgroundPixmap(x, root, pixmap);
    XClearWindow(x, root);
    if (font) XFreeFont(x, font);
    XFreeGC(x, gc);
    XFreePixmap(x, pixmap);
    // Waits until the server has carried out all the drawing. The captures use other connections,
    // and without this they could read a half-painted screen.
    XSync(x, False);
}

// --- The straightforward path's encoder --------------------------------------------------------------------

bool libpng_default(const kiru::codec::ScanlineImage& image, std::vector<std::uint8_t>& out) {
    // Clearing keeps the vector's capacity, so after the warm-up round the output seldom has to
    // allocate again.
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) return false;
    // libpng reports errors by jumping back to here, so a failure in any call below ends in this
    // cleanup and returns false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // Appends each piece libpng produces to `out`, which travels as the io pointer. No flush
    // function is needed for a buffer in memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + size);
        },
        nullptr);
    // Only the pixel format is chosen here. Compression level and row filters are left alone,
    // which is what makes this the library's default output.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()),
                 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height(); ++y) png_write_row(png, image.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The UI thread of the benchmark: no window to hide (so no 200 ms wait); the capture's worker hands its
// answer back here.
class NoWindowShell : public kiru::bench::BenchShell {};

// --- Measuring ---------------------------------------------------------------------------------------------

struct SummaryRow {
    int width, height;
    bool photo;
    std::size_t bytes, libpng_bytes;
    // Both are medians over the counted rounds: total_ms for the MIT-SHM path, plain_ms for
    // XGetImage with libpng.
    double total_ms, plain_ms;
};
// measure() adds a row only when it gets to its end, so a display or command that failed has no
// line in the final table.
std::vector<SummaryRow> summary;

// The samples of one path, one entry per counted round. The *_cpu fields separate work from
// waiting; png_process_cpu covers the whole process, so its excess over png_cpu is time spent on
// other threads.
struct PathFigures {
    Samples grab, convert, png, base64, total, convert_cpu, png_cpu, png_process_cpu, base64_cpu;
    std::size_t png_bytes = 0;
};

// Paints the screen, times both paths step by step, then times the command, and adds one summary
// row. Any failure prints a line, except in conversion or encoding, and returns early without that
// row.
void measure(const std::string& display_name, int rounds, bool photo) {
    DisplayPtr owned_painter(XOpenDisplay(display_name.c_str()));
    Display* painter = owned_painter.get();
    if (!painter) {
        std::printf("cannot open display %s\n", display_name.c_str());
        return;
    }
    paint_desktop(painter, photo);

    kiru::x11::Displays displays(display_name);
    auto monitors = displays.enumerate();
    if (!monitors || monitors->empty()) {
        std::printf("%s: no monitor (%s)\n", display_name.c_str(),
                    monitors ? "empty list" : monitors.error().c_str());
        return;
    }
    // Only the first monitor in the list is measured, both here and in the printed sizes.
    const auto& m = monitors->front();
    // The two halves of the backend's capture, apart: the read and the conversion.
    kiru::x11::ScreenReader reader(display_name);
    kiru::codec::ScanlineImage image;
    kiru::codec::PngEncoder encoder;
    std::vector<std::uint8_t> png;
    std::string text;

    PathFigures fast, plain;
    for (int round = 0; round < rounds + 1;
         ++round) {  // round 0 warms up: first-touch faults, segment set-up
        // Both paths run within every round, so a slow change in the machine's load falls on both
        // instead of favouring one.
        for (bool shm : {true, false}) {
            PathFigures& f = shm ? fast : plain;
            reader.use_shm(shm);
            // `start` spans the whole path while `t` restarts at each step, so the total also
            // holds the small cost of reading the clocks and slightly exceeds the sum of the
            // steps.
            auto start = Clock::now();
            auto t = Clock::now();
            auto grabbed = reader.grab(m.x, m.y, m.width, m.height);
            if (!grabbed) {
                std::printf("grab failed: %s\n", grabbed.error().c_str());
                return;
            }
            // A fallback only warns: the round still counts under the path that was asked for, so
            // after this warning the two columns may describe the same way of reading.
            if ((reader.last_method() == kiru::x11::ScreenReader::Method::shm) != shm) {
                std::printf("warning: the %s path fell back\n", shm ? "MIT-SHM" : "XGetImage");
            }
            double grab_ms = ms_since(t);
            t = Clock::now();
            double c = thread_cpu_ms();
            // The same conversion serves both paths, so a difference between their figures comes
            // from the memory it reads or from noise, not from the code.
            if (!kiru::x11::ScreenReader::convert(**grabbed, image)) return;
            double convert_ms = ms_since(t), convert_cpu = thread_cpu_ms() - c;
            t = Clock::now();
            c = thread_cpu_ms();
            // Read last, just before encoding, so the process-wide figure holds the encoder's
            // threads and next to nothing else.
            double all = process_cpu_ms();
            bool encoded = shm ? static_cast<bool>(encoder.encode(image, png)) : libpng_default(image, png);
            if (!encoded) return;
            double png_ms = ms_since(t), png_cpu = thread_cpu_ms() - c,
                   png_process_cpu = process_cpu_ms() - all;
            t = Clock::now();
            c = thread_cpu_ms();
            // Assigning the prefix drops the previous round's text but keeps the string's buffer
            // for the append.
            text = "data:image/png;base64,";
            kiru::codec::append_base64(png.data(), png.size(), text);
            double base64_ms = ms_since(t), base64_cpu = thread_cpu_ms() - c;
            double total_ms = ms_since(start);
            // The warm-up round does all the work and is dropped only here, so buffers and
            // mappings are in place for the rounds that count.
            if (round == 0) continue;
            f.grab.add(grab_ms);
            f.convert.add(convert_ms);
            f.png.add(png_ms);
            f.base64.add(base64_ms);
            f.convert_cpu.add(convert_cpu);
            f.png_cpu.add(png_cpu);
            f.png_process_cpu.add(png_process_cpu);
            f.base64_cpu.add(base64_cpu);
            f.total.add(total_ms);
            f.png_bytes = png.size();
        }
    }

    // The command itself, call to answer, with no window to hide (so without the 200 ms wait).
    NoWindowShell shell;
    // The command gets a Displays of its own, so the segment size printed at the end belongs to
    // the command and not to the step-by-step reader.
    kiru::x11::Displays command_displays(display_name);
    kiru::commands::ScreenCapture command(shell,
                                          {.monitors = &command_displays, .grabber = &command_displays});
    Samples call;
    std::size_t answer_size = 0;
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = Clock::now();
        std::string answer;
        command.run([&](std::string text) { answer = std::move(text); });
        // A non-empty answer is the sign of completion. The loop runs posted tasks on this thread
        // and blocks between them, and `answer`, captured by reference, has to outlive it.
        shell.run_until([&] { return !answer.empty(); });
        double ms = ms_since(start);
        // A plain text search, so it depends on the JSON being written without spaces. A failed
        // command returns before the table and loses the step figures as well.
        if (answer.find("\"ok\":true") == std::string::npos) {
            std::printf("command failed: %s\n", answer.c_str());
            return;
        }
        answer_size = answer.size();
        if (round) call.add(ms);
    }

    std::printf(
        "\n%s: first monitor %dx%d at +%d+%d, content: %s; %d rounds after one warm-up, median (min) in ms\n",
        display_name.c_str(), m.width, m.height, m.x, m.y,
        photo ? "code, prose, gradient, photo-like patch" : "code, prose, gradient (no photo)", rounds);
    std::printf("  %-34s %17s %17s\n", "", "XShm+own PNG", "XGetImage+libpng");
    // One table line: median with the minimum in brackets, the MIT-SHM path first and XGetImage
    // second.
    auto row = [](const char* what, const Samples& a, const Samples& b) {
        std::printf("  %-34s %8.1f (%6.1f) %8.1f (%6.1f)\n", what, a.median(), a.min(), b.median(), b.min());
    };
    row("capture (read the screen)", fast.grab, plain.grab);
    row("conversion (BGRX to RGBA, opaque)", fast.convert, plain.convert);
    row("PNG", fast.png, plain.png);
    row("base64 + data URL", fast.base64, plain.base64);
    row("total", fast.total, plain.total);
    row("  CPU of this thread: conversion", fast.convert_cpu, plain.convert_cpu);
    row("  CPU of this thread: PNG", fast.png_cpu, plain.png_cpu);
    row("  CPU of all threads: PNG", fast.png_process_cpu, plain.png_process_cpu);
    row("  CPU of this thread: base64", fast.base64_cpu, plain.base64_cpu);
    std::printf("  %-34s %17zu %17zu\n", "PNG bytes", fast.png_bytes, plain.png_bytes);
    // Ratios of the two medians and of the two PNG sizes; below 1 the program's own path is
    // quicker or its file smaller.
    std::printf("  ratio of totals (fast / straightforward): %.3f; PNG size ratio: %.3f\n",
                fast.total.median() / plain.total.median(),
                static_cast<double>(fast.png_bytes) / static_cast<double>(plain.png_bytes));
    std::printf(
        "  capture_screenshot, call to answer without the 200 ms wait: %.1f ms median (%.1f min), "
        "answer %zu bytes\n",
        call.median(), call.min(), answer_size);
    std::printf(
        "  kept by the command between calls: %.1f MB of image and PNG buffers, a %.1f MB shared-memory "
        "segment (kept up to %zu MB); RSS now %ld MB\n",
        command.warm_bytes() / 1e6, command_displays.segment_bytes() / 1e6,
        kiru::commands::ScreenCapture::keep_warm >> 20, rss_mb());
    summary.push_back({m.width, m.height, photo, fast.png_bytes, plain.png_bytes, fast.total.median(),
                       plain.total.median()});
}

// Prints one line per completed measurement in the order they ran; both ratio columns divide the
// program's own path by the straightforward one.
void print_summary() {
    std::printf("\n%-10s %-9s %12s %12s %6s %10s %10s %6s\n", "screen", "content", "PNG bytes", "libpng",
                "ratio", "total ms", "plain ms", "ratio");
    for (const auto& r : summary) {
        std::printf("%4dx%-5d %-9s %12zu %12zu %6.3f %10.1f %10.1f %6.3f\n", r.width, r.height,
                    r.photo ? "photo" : "no photo", r.bytes, r.libpng_bytes,
                    static_cast<double>(r.bytes) / static_cast<double>(r.libpng_bytes), r.total_ms,
                    r.plain_ms, r.total_ms / r.plain_ms);
    }
}

// Owns an Xvfb child process: the constructor starts it, ready() waits until it accepts
// connections, the destructor ends it. It must not be copied, or two objects would signal and wait
// for the same pid.
struct Xvfb {
    pid_t pid = -1;
    std::string name;
    Xvfb(const std::string& display, const std::string& size) : name(display) {
        std::string screen = size + "x24";
        // -noreset keeps the server from resetting when its last client leaves, which happens as
        // soon as ready() closes its trial connection. The list has to end with a null pointer.
        const char* argv[] = {"Xvfb",       display.c_str(), "-screen",  "0",          screen.c_str(),
                              "-nolisten",  "tcp",           "-noreset", "+extension", "MIT-SHM",
                              "+extension", "RANDR",         nullptr};
        // Success only means that the process was started, not that the server is listening. After
        // a failure pid is set back to -1, the value main() and the destructor test for.
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            pid = -1;
    }
    ~Xvfb() {
        // The guard is essential: kill() with -1 would signal every process this user may signal.
        // waitpid() then reaps the child, so the server is gone before the next one starts.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Polls for the outside condition "the server accepts connections", with a deadline.
    bool ready() const {
        auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline) {
            // A successful trial connection closes again on return; measure() opens its own.
            if (DisplayPtr d{XOpenDisplay(name.c_str())}) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::string existing;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--display") && i + 1 < argc) existing = argv[++i];
        // A value that is not a number reads as 0 and is raised to 1, so there is always at least
        // one counted round after the warm-up.
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    }
    // Not pinned to a core: the program's encoder uses two threads (libpng one), as the capture may.

    if (!existing.empty()) {
        // An existing display gets the picture painted over its root background too, and is
        // measured once, with the photo patch.
        measure(existing, rounds, true);
        print_summary();
        return 0;
    }
    for (auto [display, size] : {std::pair{":130", "3840x2160"}, std::pair{":131", "1920x1080"}}) {
        Xvfb server(display, size);
        // A size whose server does not come up is skipped and the other is still measured;
        // `server` is cleaned up on this path as well.
        if (server.pid < 0 || !server.ready()) {
            std::printf("cannot start Xvfb on %s\n", display);
            continue;
        }
        // The second pass repaints the root without the photo on the same server. With both
        // servers up, the summary gets up to four rows.
        for (bool photo : {true, false}) measure(display, rounds, photo);
    }
    print_summary();
    return 0;
}
