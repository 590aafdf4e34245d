// capture_screenshot over the recording shell and a scripted display backend.

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "call.hpp"
#include "codec/json_text.hpp"
#include "commands/capture.hpp"
#include "fake_shell.hpp"
#include "png_read.hpp"

using kiru::commands::capture_size;
using kiru::commands::ScreenCapture;
using kiru::platform::Monitor;
using kiru::testing::FakeShell;
using nlohmann::json;
using Log = std::vector<std::string>;

namespace {

// Scripted monitors; a capture paints each pixel from its screen coordinates, so the image tells which
// rectangle was read.
class FakeDisplays : public kiru::platform::Displays {
  public:
    explicit FakeDisplays(Log& log) : log_(log) {}
    std::vector<Monitor> monitors{{"first", 0, 0, 6, 4, 1.0f}};
    std::string fail_enumerate, fail_capture;

    kiru::Result<std::vector<Monitor>> enumerate() override {
        log_.push_back("enumerate");
        if (!fail_enumerate.empty()) return kiru::make_error(fail_enumerate);
        return monitors;
    }
    kiru::Status capture(const Monitor& m, int width, int height, kiru::codec::ScanlineImage& into) override {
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
    ScreenCapture capture{
        shell, &displays, [this] { shell.log.push_back("sync"); },
        [this](std::chrono::milliseconds d) { shell.log.push_back("wait:" + std::to_string(d.count())); }};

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
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["ok"], true);
    auto png = decode_data_url(answer["dataUrl"].get<std::string>());
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, 6u);
    EXPECT_EQ(png.height, 4u);
    EXPECT_EQ(png.colour_type, 6);
    EXPECT_EQ(png.rgba[(3 * 6 + 5) * 4 + 0], 5);  // bottom-right pixel: x 5, y 3
    EXPECT_EQ(png.rgba[(3 * 6 + 5) * 4 + 1], 3);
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
        ScreenCapture capture(fresh_shell, &fake, {}, [](std::chrono::milliseconds) {});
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
    ScreenCapture none(shell, nullptr, {}, [](std::chrono::milliseconds) {});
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
    auto table = kiru::app::make_command_table({shell, opener, &displays});
    for (const char* args : {"{}", R"({"x": 1})", "[]"}) {
        auto settled = kiru::testing::call(table, "capture_screenshot", args);
        ASSERT_TRUE(settled.resolved()) << args;
        auto answer = kiru::codec::parse(settled.answer.text);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ((*answer)["ok"], true);
    }
    EXPECT_EQ(log.size(), 6u);
}

}  // namespace
