// The window shell's rules that need no window: where the frameless window's border resizes it, where it
// starts, the page's skip notice, and the host event's script as every backend writes it.

#include <gtest/gtest.h>

#include "platform/win32/application.hpp"
#include "platform/win32/bridge_host.hpp"
#include "platform/win32/main_window.hpp"

namespace kiru::win32 {
namespace {

TEST(HitTest, TheBorderResizesAndTheCornersReachAlongIt) {
    const SIZE client{340, 460};
    struct Case {
        POINT p;
        LRESULT hit;
    } cases[] = {
        {{170, 230}, HTCLIENT}, {{5, 5}, HTCLIENT},       {{334, 454}, HTCLIENT},
        {{0, 0}, HTTOPLEFT},    {{13, 0}, HTTOPLEFT},     {{0, 13}, HTTOPLEFT},
        {{14, 0}, HTTOP},       {{170, 4}, HTTOP},        {{339, 0}, HTTOPRIGHT},
        {{326, 2}, HTTOPRIGHT}, {{335, 200}, HTRIGHT},    {{339, 459}, HTBOTTOMRIGHT},
        {{170, 459}, HTBOTTOM}, {{0, 459}, HTBOTTOMLEFT}, {{2, 447}, HTBOTTOMLEFT},
        {{0, 200}, HTLEFT},     {{4, 445}, HTLEFT},       {{-1, 10}, HTNOWHERE},
        {{340, 10}, HTNOWHERE},
    };
    for (const auto& c : cases) EXPECT_EQ(hit_test(client, c.p, 5, 14), c.hit) << c.p.x << "," << c.p.y;
}

TEST(Centred, OnTheWorkArea) {
    // A taskbar along the bottom, and a second monitor's work area to the left of the primary's origin.
    RECT r = centred(RECT{0, 0, 1280, 760}, SIZE{340, 460});
    EXPECT_EQ(r.left, 470);
    EXPECT_EQ(r.top, 150);
    EXPECT_EQ(r.right - r.left, 340);
    EXPECT_EQ(r.bottom - r.top, 460);
    r = centred(RECT{-1920, 40, 0, 1080}, SIZE{510, 690});
    EXPECT_EQ(r.left, -1215);
    EXPECT_EQ(r.top, 215);
}

TEST(HoldLeast, ASizeBelowTheLeastIsRaisedTheEdgeThatDidNotMoveStaying) {
    const RECT now{100, 100, 500, 600};
    const SIZE least{280, 320};
    struct Case {
        WINDOWPOS in;
        int x, y, cx, cy;
    } cases[] = {
        // Narrowed from the left: the right edge stays at 500.
        {{nullptr, nullptr, 400, 100, 100, 500, 0}, 220, 100, 280, 500},
        // From the right and the bottom: the left and top stay.
        {{nullptr, nullptr, 100, 100, 50, 60, 0}, 100, 100, 280, 320},
        // From the top: the bottom stays at 600.
        {{nullptr, nullptr, 100, 550, 400, 50, 0}, 100, 280, 400, 320},
        // Large enough: untouched.
        {{nullptr, nullptr, 10, 20, 300, 400, 0}, 10, 20, 300, 400},
        // A size without a move keeps its place.
        {{nullptr, nullptr, 0, 0, 10, 10, SWP_NOMOVE}, 0, 0, 280, 320},
    };
    for (auto c : cases) {
        hold_least(c.in, now, least);
        EXPECT_EQ(c.in.x, c.x);
        EXPECT_EQ(c.in.y, c.y);
        EXPECT_EQ(c.in.cx, c.cx);
        EXPECT_EQ(c.in.cy, c.cy);
    }
}

TEST(SkipNotice, OnlyTheNoticesShape) {
    auto n = parse_skip_notice(R"({"skip":3,"session":1767400000123.5})");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->seq, 3u);
    EXPECT_EQ(n->session, 1767400000123.5);
    // A missing session is one no page has.
    n = parse_skip_notice(R"({"skip":0})");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session, -1);
    for (const char* text :
         {R"({"skip":-1,"session":1})", R"({"skip":1.5,"session":1})", R"({"skip":"1","session":1})",
          R"({"skip":9007199254740994,"session":1})", R"([1])", "skip", R"({"drag":[]})", ""}) {
        EXPECT_FALSE(parse_skip_notice(text)) << text;
    }
}

TEST(EmitScript, AsEveryBackendWritesIt) {
    EXPECT_EQ(emit_script("ai-progress", {{"text", "</script>\u2028ok"}}),
              "window.__kiruEmit && window.__kiruEmit(\"ai-progress\",{\"text\":\"</script>\u2028ok\"})");
    EXPECT_EQ(emit_script("trigger-voice", nullptr),
              "window.__kiruEmit && window.__kiruEmit(\"trigger-voice\",null)");
}

}  // namespace
}  // namespace kiru::win32
