// The X11 backend and its screen reader against real Xvfb servers the tests start themselves: with and
// without MIT-SHM, and after the server refused a read. Displays :134 and :135.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/displays.hpp"
#include "platform/x11/screen_reader.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#undef Status

// POSIX leaves this declaration to the program; posix_spawnp below hands the environment on to
// Xvfb.
extern char** environ;

namespace {

// Has to match the 320x200x24 on the Xvfb command line.
constexpr int W = 320, H = 200;

// A pixel as 0xRRGGBB, each channel wrapping at 256. At (40, 30) red is 280 & 255 = 24, green is
// 390 & 255 = 134 and blue is 70, so a read taken from the wrong offset does not match.
std::uint32_t colour_at(int x, int y) {
    return static_cast<std::uint32_t>((x * 7) & 255) << 16 | static_cast<std::uint32_t>((y * 13) & 255) << 8 |
           static_cast<std::uint32_t>((x + y) & 255);
}

// An Xvfb of its own, painted with a known pattern by a client that stays connected (so the server keeps
// the picture) and can define monitors.
class Server {
  public:
    Server(const char* name, bool shm) : name_(name) {
        std::vector<const char*> argv{"Xvfb",
                                      name,
                                      "-screen",
                                      "0",
                                      "320x200x24",
                                      "-nolisten",
                                      "tcp",
                                      "-noreset",
                                      "+extension",
                                      "RANDR",
                                      shm ? "+extension" : "-extension",
                                      "MIT-SHM",
                                      nullptr};
        if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) !=
            0) {
            pid_ = -1;
            return;
        }
        // Polls for the outside condition "the server accepts connections", with a deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!painter_ && std::chrono::steady_clock::now() < deadline) {
            painter_ = XOpenDisplay(name);
            if (!painter_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (painter_) paint();
    }
    ~Server() {
        if (painter_) XCloseDisplay(painter_);
        if (pid_ > 0) {
            // Xvfb 21 now and then misses a SIGTERM that comes while it waits (it stays in epoll_wait for its
            // ten-minute timeout): give it a few seconds, then end it for good.
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
            kill(pid_, SIGTERM);
            pollfd ended{pidfd, POLLIN, 0};
            if (pidfd < 0 || poll(&ended, 1, 5000) != 1) kill(pid_, SIGKILL);
            if (pidfd >= 0) close(pidfd);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return painter_ != nullptr; }
    const char* name() const { return name_; }

    void add_monitor(const char* monitor, int x, int y, int w, int h) {
        XRRMonitorInfo* m = XRRAllocateMonitor(painter_, 0);
        m->name = XInternAtom(painter_, monitor, False);
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        // RandR wants the physical size in millimetres; a quarter of the pixel size, such as 50
        // for 200, is merely plausible.
        m->mwidth = w / 4;
        m->mheight = h / 4;
        XRRSetMonitor(painter_, DefaultRootWindow(painter_), m);
        XRRFreeMonitors(m);
        // Waits until the server has handled the request, so that another connection which
        // enumerates next finds the monitor.
        XSync(painter_, False);
    }

  private:
    // Draws the pattern into a pixmap and makes that the root window's background, so the server
    // itself can repaint it.
    void paint() {
        int screen = DefaultScreen(painter_);
        Window root = RootWindow(painter_, screen);
        Pixmap pixmap =
            XCreatePixmap(painter_, root, W, H, static_cast<unsigned>(DefaultDepth(painter_, screen)));
        GC gc = XCreateGC(painter_, pixmap, 0, nullptr);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                XSetForeground(painter_, gc, colour_at(x, y));
                XDrawPoint(painter_, pixmap, gc, x, y);
            }
        }
        XSetWindowBackgroundPixmap(painter_, root, pixmap);
        // Setting a background does not redraw the window; clearing it does.
        XClearWindow(painter_, root);
        XFreeGC(painter_, gc);
        // Can be freed already, because the server keeps the pixmap's content for as long as the
        // window uses it as background.
        XFreePixmap(painter_, pixmap);
        XSync(painter_, False);
    }

    // Held as a pointer and not copied, so the caller's string has to outlive the server; the
    // tests pass literals.
    const char* name_;
    pid_t pid_ = -1;
    Display* painter_ = nullptr;
};

// x0 and y0 are the screen position of the image's top left pixel. A failed ASSERT returns from
// this helper alone, and the calling test runs on, marked as failed.
void expect_pattern(const kiru::codec::ScanlineImage& image, int x0, int y0) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const std::uint8_t* p = image.row(y) + 4 * x;
            std::uint32_t want = colour_at(x0 + x, y0 + y);
            ASSERT_EQ(p[0], (want >> 16) & 255) << x << "," << y;
            ASSERT_EQ(p[1], (want >> 8) & 255) << x << "," << y;
            ASSERT_EQ(p[2], want & 255) << x << "," << y;
            ASSERT_EQ(p[3], 255) << x << "," << y;
        }
    }
}

using kiru::x11::ScreenReader;
using Method = ScreenReader::Method;

// One read and its conversion, as x11::Displays makes them, by the method asked for.
void expect_read(ScreenReader& reader, bool shm, int x, int y, int width, int height) {
    reader.use_shm(shm);
    auto grabbed = reader.grab(x, y, width, height);
    ASSERT_TRUE(grabbed) << grabbed.error();
    // Checks the path really taken, since a reader that quietly fell back to the other one would
    // still return the right pixels.
    EXPECT_EQ(reader.last_method(), shm ? Method::shm : Method::get_image);
    kiru::codec::ScanlineImage image;
    ASSERT_TRUE(ScreenReader::convert(**grabbed, image));
    ASSERT_EQ(image.width(), width);
    ASSERT_EQ(image.height(), height);
    expect_pattern(image, x, y);
}

TEST(X11Displays, SharedMemoryAndPlainReadsAgreeAndAFailedReadLeavesTheConnectionUsable) {
    Server server(":134", true);
    ASSERT_TRUE(server.ready());
    kiru::x11::Displays displays(server.name());
    auto monitors = displays.enumerate();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].width, W);
    EXPECT_EQ((*monitors)[0].height, H);

    kiru::codec::ScanlineImage image;
    ASSERT_TRUE(displays.grab((*monitors)[0], W, H, image));
    expect_pattern(image, 0, 0);
    ScreenReader reader(server.name());
    for (bool shm : {true, false, true}) expect_read(reader, shm, 0, 0, W, H);

    // A monitor defined past the screen's edge: the server refuses the read, on both paths.
    server.add_monitor("past-the-edge", 200, 100, 200, 150);
    monitors = displays.enumerate();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].name, "past-the-edge");
    auto refused = displays.grab((*monitors)[0], 200, 150, image);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("BadMatch"), std::string::npos) << refused.error();
    for (bool shm : {true, false}) {
        reader.use_shm(shm);
        auto grabbed = reader.grab(200, 100, 200, 150);
        ASSERT_FALSE(grabbed);
        EXPECT_NE(grabbed.error().find("BadMatch"), std::string::npos) << grabbed.error();
    }
    // ... and the same connections go on serving.
    server.add_monitor("inside", 40, 30, 100, 60);
    monitors = displays.enumerate();
    ASSERT_TRUE(monitors);
    ASSERT_EQ((*monitors)[1].name, "inside");
    ASSERT_TRUE(displays.grab((*monitors)[1], 100, 60, image));
    expect_pattern(image, 40, 30);
    for (bool shm : {true, false}) expect_read(reader, shm, 40, 30, 100, 60);

    // A segment above the size kept warm is given back after each capture, and the next one makes its own;
    // one of that size stays.
    const std::size_t segment = displays.segment_bytes();
    EXPECT_GE(segment, std::size_t{W} * H * 4);
    displays.set_keep_warm(segment - 1);
    const kiru::platform::Monitor whole{"whole", 0, 0, W, H, 1.0f};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(displays.grab(whole, W, H, image));
        EXPECT_EQ(displays.segment_bytes(), 0u);
        expect_pattern(image, 0, 0);
    }
    displays.set_keep_warm(segment);
    ASSERT_TRUE(displays.grab(whole, W, H, image));
    EXPECT_EQ(displays.segment_bytes(), segment);  // read through shared memory still
    expect_pattern(image, 0, 0);
}

TEST(X11Displays, WithoutSharedMemoryTheScreenIsReadOverTheWire) {
    Server server(":135", false);
    ASSERT_TRUE(server.ready());
    kiru::x11::Displays displays(server.name());
    auto monitors = displays.enumerate();
    ASSERT_TRUE(monitors) << monitors.error();
    kiru::codec::ScanlineImage image;
    ASSERT_TRUE(displays.grab((*monitors)[0], W, H, image));
    expect_pattern(image, 0, 0);
    EXPECT_EQ(displays.segment_bytes(), 0u);

    ScreenReader reader(server.name());
    auto grabbed = reader.grab(0, 0, W, H);  // shared memory wanted, not offered
    ASSERT_TRUE(grabbed) << grabbed.error();
    EXPECT_EQ(reader.last_method(), Method::get_image);
}

TEST(X11Displays, NoServerIsAnError) {
    // Constructing with an unreachable display is allowed; the failure is reported by enumerate.
    kiru::x11::Displays displays(":139");  // nothing listens there in these tests
    auto monitors = displays.enumerate();
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error(), "cannot open display :139");
}

}  // namespace
