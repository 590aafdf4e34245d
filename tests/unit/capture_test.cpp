// capture_screenshot over the recording shell and a scripted display backend.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tray_actions.hpp"
#include "call.hpp"
#include "codec/json_text.hpp"
#include "commands/capture.hpp"
#include "fake_shell.hpp"
#include "png_read.hpp"
#include "program_table.hpp"

using kiru::commands::capture_size;
using kiru::commands::ScreenCapture;
using kiru::platform::Monitor;
using kiru::testing::FakeShell;
using nlohmann::json;
using Log = std::vector<std::string>;

namespace {

// The capture's seams, run at once: the wait is logged, the work done on this thread.
ScreenCapture::Later waiting(Log& log) {
    return [&log](std::chrono::milliseconds d, std::function<void()> task) {
        log.push_back("wait:" + std::to_string(d.count()));
        task();
    };
}
ScreenCapture::OffThread at_once() {
    return [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
}

// Scripted monitors; a capture paints each pixel from its screen coordinates, so the image tells which
// rectangle was read.
class FakeDisplays : public kiru::platform::MonitorList, public kiru::platform::Grabber {
  public:
    explicit FakeDisplays(Log& log) : log_(log) {}
    kiru::platform::Displays handed() { return {.monitors = this, .grabber = this}; }
    std::vector<Monitor> monitors{{"first", 0, 0, 6, 4, 1.0f}};
    std::string fail_enumerate, fail_capture;
    std::thread::id enumerated_on, captured_on;

    kiru::Result<std::vector<Monitor>> enumerate() override {
        log_.push_back("enumerate");
        enumerated_on = std::this_thread::get_id();
        if (!fail_enumerate.empty()) return kiru::make_error(fail_enumerate);
        return monitors;
    }
    kiru::Status grab(const Monitor& m, int width, int height, kiru::codec::ScanlineImage& into) override {
        captured_on = std::this_thread::get_id();
        log_.push_back("capture:" + std::to_string(m.x) + "," + std::to_string(m.y) + "," +
                       std::to_string(width) + "x" + std::to_string(height));
        if (!fail_capture.empty()) return kiru::make_error(fail_capture);
        if (auto sized = into.reset(width, height); !sized) return sized;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = into.row(y) + 4 * x;
                p[0] = static_cast<std::uint8_t>(m.x + x);
                p[1] = static_cast<std::uint8_t>(m.y + y);
                p[2] = 0x80;
                p[3] = 255;
            }
        }
        return {};
    }

  private:
    Log& log_;
};

struct Capture : ::testing::Test {
    FakeShell shell;
    FakeDisplays displays{shell.log};
    ScreenCapture capture{shell, displays.handed(), [this] { shell.log.push_back("sync"); },
                          waiting(shell.log), at_once()};

    json run() {
        auto text = capture.run();
        auto parsed = kiru::codec::parse(text);
        EXPECT_TRUE(parsed.ok()) << text.substr(0, 200);
        // Members in ascending order of their names.
        EXPECT_EQ(kiru::codec::dump_compact(*parsed), text);
        return *parsed;
    }
};

kiru::testing::DecodedPng decode_data_url(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    gsize size = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &size);
    auto decoded = kiru::testing::decode_png(bytes, size);
    g_free(bytes);
    return decoded;
}

TEST_F(Capture, VisibleWindowIsHiddenForTheWholeCaptureAndComesBackFocused) {
    auto answer = run();
    EXPECT_EQ(shell.log, (Log{"hide", "sync", "wait:200", "enumerate", "capture:0,0,6x4", "show", "focus"}));
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer["ok"], true);
    // A screen that fits the thumbnail's box is its own thumbnail.
    for (const char* member : {"dataUrl", "thumbnail"}) {
        auto png = decode_data_url(answer[member].get<std::string>());
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.width, 6u);
        EXPECT_EQ(png.height, 4u);
        EXPECT_EQ(png.colour_type, 6);
        EXPECT_EQ(png.rgba[(3 * 6 + 5) * 4 + 0], 5);  // bottom-right pixel: x 5, y 3
        EXPECT_EQ(png.rgba[(3 * 6 + 5) * 4 + 1], 3);
    }
    EXPECT_TRUE(shell.visible);
}

TEST_F(Capture, HiddenOrMissingWindowIsLeftAloneWithoutWaiting) {
    shell.visible = false;
    EXPECT_EQ(run()["ok"], true);
    shell.has_window = false;
    EXPECT_EQ(run()["ok"], true);
    // A visibility query that fails counts as not visible.
    shell.has_window = true;
    shell.visible = true;
    shell.fail_visible = "gone";
    EXPECT_EQ(run()["ok"], true);
    EXPECT_EQ(shell.log, (Log{"enumerate", "capture:0,0,6x4", "enumerate", "capture:0,0,6x4", "enumerate",
                              "capture:0,0,6x4"}));
}

TEST_F(Capture, TakesTheFirstMonitorAsListed) {
    displays.monitors = {{"second-in-space", 1920, 0, 3, 2, 1.0f}, {"origin", 0, 0, 1920, 1080, 1.0f}};
    shell.visible = false;
    auto png = decode_data_url(run()["dataUrl"].get<std::string>());
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(shell.log, (Log{"enumerate", "capture:1920,0,3x2"}));
}

TEST_F(Capture, ALargeScreenComesWithASmallThumbnailBesideTheWholePicture) {
    displays.monitors = {{"4k", 0, 0, 3840, 2160, 1.0f}};
    shell.visible = false;
    auto answer = run();
    auto whole = decode_data_url(answer["dataUrl"].get<std::string>());
    auto small = decode_data_url(answer["thumbnail"].get<std::string>());
    ASSERT_TRUE(whole.ok && small.ok);
    EXPECT_EQ(std::pair(whole.width, whole.height), std::pair(3840u, 2160u));
    EXPECT_EQ(std::pair(small.width, small.height), std::pair(240u, 135u));
    // The fake's green is the row's number, modulo 256: rows 0..16 make the top pixel, about 7.5.
    EXPECT_NEAR(small.rgba[1], 7.5, 1);
    EXPECT_EQ(small.rgba[2], 0x80);
}

TEST_F(Capture, FailuresAreAnsweredAndTheWindowStillComesBack) {
    struct Case {
        const char* name;
        std::function<void(FakeDisplays&)> set_up;
        std::string error;
    };
    const std::vector<Case> cases{
        {"enumeration fails", [](FakeDisplays& d) { d.fail_enumerate = "cannot open display :9"; },
         "cannot open display :9"},
        {"no monitor", [](FakeDisplays& d) { d.monitors.clear(); }, "Нет доступных экранов"},
        {"capture fails", [](FakeDisplays& d) { d.fail_capture = "X server error: BadMatch"; },
         "X server error: BadMatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell fresh_shell;
        FakeDisplays fake(fresh_shell.log);
        c.set_up(fake);
        ScreenCapture capture(fresh_shell, fake.handed(), {}, waiting(fresh_shell.log), at_once());
        auto answer = kiru::codec::parse(capture.run());
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer, json({{"error", c.error}, {"ok", false}}));
        ASSERT_GE(fresh_shell.log.size(), 2u);
        EXPECT_EQ(fresh_shell.log.front(), "hide");
        EXPECT_EQ(Log(fresh_shell.log.end() - 2, fresh_shell.log.end()), (Log{"show", "focus"}));
        EXPECT_TRUE(fresh_shell.visible);
    }

    // A scale that leaves no pixels is the encoder's refusal, answered the same way.
    displays.monitors = {{"tiny", 0, 0, 1, 1, 0.5f}};
    shell.visible = false;
    auto answer = run();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());

    // Without a display backend there is no screen.
    ScreenCapture none(shell, {}, {}, waiting(shell.log), at_once());
    EXPECT_EQ(kiru::codec::parse(none.run()).value(),
              json({{"error", "Нет доступных экранов"}, {"ok", false}}));
}

TEST_F(Capture, WindowFailuresNeverReachTheAnswer) {
    shell.fail_hide = shell.fail_show = shell.fail_focus = "refused";
    EXPECT_EQ(run()["ok"], true);
    EXPECT_EQ(shell.log, (Log{"sync", "wait:200", "enumerate", "capture:0,0,6x4"}));
}

TEST_F(Capture, BuffersOfAScreenAboveTheWarmSizeAreGivenBackAfterEachCapture) {
    shell.visible = false;
    EXPECT_EQ(run()["ok"], true);
    const std::size_t small = capture.warm_bytes();
    EXPECT_GT(small, 0u);  // kept for the next capture

    // 2400×1800: just above the 2560×1440 screen that stays warm.
    displays.monitors = {{"large", 0, 0, 2400, 1800, 1.0f}};
    for (int i = 0; i < 2; ++i) {
        auto png = decode_data_url(run()["dataUrl"].get<std::string>());
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.width, 2400u);
        EXPECT_EQ(png.rgba[(1799 * 2400 + 2399) * 4 + 1], 1799 & 255);
        EXPECT_EQ(capture.warm_bytes(), 0u);
    }
    displays.monitors = {{"first", 0, 0, 6, 4, 1.0f}};
    EXPECT_EQ(run()["ok"], true);
    EXPECT_EQ(capture.warm_bytes(), small);
}

// A backend that waits for another process, as the desktop portal does: ask() returns at once and the test
// answers later with deliver() or fail(), at a pixel size of the backend's own.
class WaitingDisplays : public kiru::platform::MonitorList, public kiru::platform::Asker {
  public:
    explicit WaitingDisplays(Log& log) : log_(log) {}
    kiru::platform::Displays handed() { return {.monitors = this, .asker = this}; }
    int delivered_width = 8, delivered_height = 5;

    kiru::Result<std::vector<Monitor>> enumerate() override {
        log_.push_back("enumerate");
        return std::vector<Monitor>{{"first", 0, 0, 4, 3, 1.0f}, {"second", 4, 0, 4, 3, 1.0f}};
    }
    void ask(const std::vector<Monitor>& layout, kiru::codec::ScanlineImage& into, Taken done) override {
        std::string names;
        for (const auto& m : layout) names += ":" + m.name;
        log_.push_back("ask" + names);
        EXPECT_FALSE(done_) << "captures overlap";
        into_ = &into;
        done_ = std::move(done);
    }

    bool waiting() const { return static_cast<bool>(done_); }
    void deliver() {
        ASSERT_TRUE(into_->reset(delivered_width, delivered_height));
        for (int y = 0; y < delivered_height; ++y) {
            for (int x = 0; x < delivered_width; ++x) {
                std::uint8_t* p = into_->row(y) + 4 * x;
                p[0] = static_cast<std::uint8_t>(x);
                p[1] = static_cast<std::uint8_t>(y);
                p[2] = 7;
                p[3] = 255;
            }
        }
        complete(kiru::Status::success());
    }
    void fail(const std::string& why) { complete(kiru::make_error(why)); }
    // Answers without touching the image.
    void complete(kiru::Status status) { std::exchange(done_, nullptr)(std::move(status)); }

  private:
    Log& log_;
    kiru::codec::ScanlineImage* into_ = nullptr;
    Taken done_;
};

struct WaitingCapture : ::testing::Test {
    FakeShell shell;
    WaitingDisplays displays{shell.log};
    kiru::testing::FakeOpener opener;
    std::vector<std::string> answers;

    ScreenCapture::Answered keep() {
        return [this](std::string text) { answers.push_back(std::move(text)); };
    }
};

TEST_F(WaitingCapture, TheWindowStaysHiddenUntilTheBackendAnswersAndComesBackWithTheAnswer) {
    ScreenCapture capture(shell, displays.handed(), {}, waiting(shell.log), at_once());
    capture.run(keep());
    EXPECT_TRUE(displays.waiting());
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(shell.visible);
    EXPECT_EQ(shell.log, (Log{"hide", "wait:200", "enumerate", "ask:first:second"}));

    displays.deliver();
    EXPECT_EQ(Log(shell.log.end() - 2, shell.log.end()), (Log{"show", "focus"}));
    ASSERT_EQ(answers.size(), 1u);
    auto answer = kiru::codec::parse(answers[0]).value();
    ASSERT_EQ(answer["ok"], true);
    // The size the backend delivered, not the monitor's.
    auto png = decode_data_url(answer["dataUrl"].get<std::string>());
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, 8u);
    EXPECT_EQ(png.height, 5u);
    EXPECT_EQ(png.rgba[(4 * 8 + 7) * 4 + 0], 7);
    EXPECT_EQ(png.rgba[(4 * 8 + 7) * 4 + 1], 4);

    // A failure the same way: answered, window back.
    shell.log.clear();
    capture.run(keep());
    displays.fail("Портал рабочего стола не сделал снимок экрана: запрос отменён (ответ 1)");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(kiru::codec::parse(answers[1]).value(),
              json({{"error", "Портал рабочего стола не сделал снимок экрана: запрос отменён (ответ 1)"},
                    {"ok", false}}));
    EXPECT_EQ(Log(shell.log.end() - 2, shell.log.end()), (Log{"show", "focus"}));
    EXPECT_TRUE(shell.visible);
}

TEST_F(WaitingCapture, CallsAndWhateverWouldShowTheWindowWaitForTheCaptureInTheOrderTheyCame) {
    auto table = kiru::testing::program_table(shell, opener, {.displays = displays.handed()});
    auto first = std::make_shared<kiru::testing::Settled>();
    auto settle_into = [](std::shared_ptr<kiru::testing::Settled> s) {
        return kiru::bridge::Reply([s](kiru::bridge::Answer a) {
            ++s->times;
            s->answer = std::move(a);
        });
    };
    table.dispatch("capture_screenshot", "{}", settle_into(first));
    // The program's own seams: the wait is the shell's timer, the encoding its worker's.
    ASSERT_EQ(shell.delays(), (std::vector<std::chrono::milliseconds>{kiru::commands::hide_delay}));
    EXPECT_FALSE(displays.waiting());
    shell.release_timed();
    shell.run_posted();
    ASSERT_TRUE(displays.waiting());
    shell.log.clear();

    // The page's toggle, the tray's "Показать" and a left click on the icon: none of them acts yet, and the
    // window stays hidden. A second capture is refused at once: it would wait on whatever the first waits on,
    // a question to the user perhaps.
    auto toggle = std::make_shared<kiru::testing::Settled>();
    auto second = std::make_shared<kiru::testing::Settled>();
    table.dispatch("toggle_window", "{}", settle_into(toggle));
    table.dispatch("capture_screenshot", "{}", settle_into(second));
    ASSERT_TRUE(second->resolved());
    EXPECT_EQ(kiru::codec::parse(second->answer.text).value(),
              json({{"error", std::string(kiru::commands::busy_text)}, {"ok", false}}));
    kiru::app::on_tray_menu_item(shell, "show");
    kiru::app::on_tray_event(shell, {kiru::app::TrayEvent::Kind::click, kiru::app::TrayEvent::Button::left,
                                     kiru::app::TrayEvent::State::released});
    // What does not show the window goes on meanwhile.
    kiru::app::on_tray_menu_item(shell, "voice");
    EXPECT_EQ(shell.log, Log{"emit:trigger-voice:null"});
    EXPECT_EQ(toggle->times + first->times, 0);
    EXPECT_FALSE(shell.visible);

    // The first answers and brings the window back; then, in the order they came, the toggle hides it and
    // the tray's "Показать" and the click on the icon show it.
    shell.log.clear();
    displays.deliver();
    ASSERT_TRUE(shell.run_until([&] { return first->resolved(); }));
    EXPECT_TRUE(toggle->resolved());
    EXPECT_EQ(shell.log, (Log{"show", "focus", "hide", "show", "focus", "show", "focus"}));
    EXPECT_TRUE(shell.visible);

    // With no capture under way everything acts at once.
    shell.log.clear();
    EXPECT_TRUE(kiru::testing::call(table, "toggle_window").resolved());
    kiru::app::on_tray_menu_item(shell, "show");
    EXPECT_EQ(shell.log, (Log{"hide", "show", "focus"}));
}

TEST_F(WaitingCapture, ACaptureAbandonedWithItsObjectAnswersNothingAndReleasesWhatWaited) {
    auto capture = std::make_unique<ScreenCapture>(
        shell, displays.handed(), nullptr, [](auto, std::function<void()> task) { task(); }, at_once());
    capture->run(keep());
    kiru::app::on_tray_menu_item(shell, "show");
    EXPECT_EQ(shell.log, (Log{"hide", "enumerate", "ask:first:second"}));
    capture.reset();
    EXPECT_EQ(Log(shell.log.end() - 2, shell.log.end()), (Log{"show", "focus"}));
    // The backend answering late touches nothing of the capture that is gone.
    displays.complete(kiru::Status::success());
    EXPECT_TRUE(answers.empty());
}

TEST(CaptureSize, ScalesInFloatAndTruncates) {
    struct Case {
        int w, h;
        float scale;
        int want_w, want_h;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int max = std::numeric_limits<int>::max();
    for (Case c :
         {Case{1920, 1080, 1.5f, 2880, 1620}, Case{1920, 1080, 1.0f, 1920, 1080},
          Case{1366, 768, 1.25f, 1707, 960}, Case{3, 3, 0.9f, 2, 2}, Case{1920, 1080, nan, 0, 0},
          Case{max, 10, 4.0f, max, 40}, Case{5, 5, std::numeric_limits<float>::infinity(), max, max}}) {
        auto size = capture_size({"m", 0, 0, c.w, c.h, c.scale});
        EXPECT_EQ(size.width, c.want_w) << c.w << "*" << c.scale;
        EXPECT_EQ(size.height, c.want_h) << c.h << "*" << c.scale;
    }
}

TEST(CaptureCommand, IgnoresArgumentsAndAnswersThroughTheTable) {
    FakeShell shell;
    shell.visible = false;  // no 200 ms wait in this test
    kiru::testing::FakeOpener opener;
    Log log;
    FakeDisplays displays(log);
    auto table = kiru::testing::program_table(shell, opener, {.displays = displays.handed()});
    for (const char* args : {"{}", R"({"x": 1})", "[]"}) {
        auto settled = kiru::testing::call_and_wait(table, shell, "capture_screenshot", args);
        ASSERT_TRUE(settled.resolved()) << args;
        auto answer = kiru::codec::parse(settled.answer.text);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ((*answer)["ok"], true);
    }
    EXPECT_EQ(log.size(), 6u);
    // A backend that reads in the call is read on the capture's worker; the list is made on the UI thread.
    EXPECT_EQ(displays.enumerated_on, std::this_thread::get_id());
    EXPECT_NE(displays.captured_on, std::this_thread::get_id());
}

// A capture a global shortcut started brings the window back unfocused; only a JSON false says so.
TEST(CaptureCommand, FocusFalseBringsTheWindowBackWithoutTheFocus) {
    struct Case {
        const char* args;
        Log back;
    };
    const Case cases[] = {
        {R"({"focus":false})", {"show_unfocused"}},
        {R"({"focus":true})", {"show", "focus"}},
        {R"({"focus":"false"})", {"show", "focus"}},
        {R"({"focus":0})", {"show", "focus"}},
        {"{}", {"show", "focus"}},
    };
    for (const Case& c : cases) {
        FakeShell shell;
        kiru::testing::FakeOpener opener;
        FakeDisplays displays(shell.log);
        auto table = kiru::testing::program_table(shell, opener, {.displays = displays.handed()});
        auto settled = std::make_shared<kiru::testing::Settled>();
        table.dispatch("capture_screenshot", c.args, kiru::bridge::Reply([settled](kiru::bridge::Answer a) {
                           ++settled->times;
                           settled->answer = std::move(a);
                       }));
        // The hidden window's wait is the shell's timer: let it fall due, then the worker answers.
        ASSERT_TRUE(shell.await_timed(1));
        shell.release_timed();
        ASSERT_TRUE(shell.run_until([&] { return settled->times > 0; }));
        ASSERT_TRUE(settled->resolved()) << c.args;
        ASSERT_GE(shell.log.size(), c.back.size());
        EXPECT_EQ(Log(shell.log.end() - static_cast<std::ptrdiff_t>(c.back.size()), shell.log.end()), c.back)
            << c.args;
        EXPECT_EQ(std::count(shell.log.begin(), shell.log.end(), "focus"), c.back.size() == 2 ? 1 : 0)
            << c.args;
        EXPECT_TRUE(shell.visible);
    }
}

}  // namespace
