/*
 * Runs the tray's menu items, icon events and host loss against a FakeShell and compares the calls
 * it logged, in order, with the expected ones. A test first sets the fake's state (window present,
 * visible, loop reachable) and the errors it should give, then triggers one or more actions and
 * reads the log and the visible flag back. Whether an event opens the menu is asked separately,
 * without a shell. The last test checks the byte order of the icon's pixels.
 */
#include <gtest/gtest.h>

#include "app/tray_actions.hpp"
#include "codec/pixmap.hpp"
#include "fake_shell.hpp"

using kiru::app::on_tray_event;
using kiru::app::on_tray_menu_item;
using kiru::app::tray_event_opens_menu;
using kiru::app::TrayEvent;
using kiru::testing::FakeShell;
using Log = std::vector<std::string>;

namespace {

TEST(TrayMenu, ItemsInOrder) {
    std::vector<std::pair<std::string, std::string>> items;
    // Copied into strings so that the comparison goes by content and a failure prints both lists.
    for (const auto& item : kiru::app::tray_menu) items.emplace_back(item.id, item.text);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"show", "Показать"},
                                                                       {"voice", "🎤 Голос"},
                                                                       {"listen", "🎧 Слушать"},
                                                                       {"shot", "📸 Скриншот"},
                                                                       {"quit", "Выйти"}}));
}

TEST(TrayMenu, EachItemsEffect) {
    struct Case {
        // A std::string and not a C string, so that an identifier can hold a NUL: "show\0" with
        // length 5 must not pass for "show".
        std::string id;
        bool visible;
        Log log;
        bool visible_after;
    };
    const Case cases[] = {
        {"show", false, {"show", "focus"}, true},
        {"show", true, {"show", "focus"}, true},
        // The page records only where it shows: a hidden window comes up, without the focus.
        {"voice", false, {"emit:trigger-voice:null", "show_unfocused"}, true},
        {"voice", true, {"emit:trigger-voice:null"}, true},
        // The page listens and captures while the window stays hidden.
        {"listen", false, {"emit:trigger-listen:null"}, false},
        {"shot", false, {"emit:trigger-screenshot:null"}, false},
        {"shot", true, {"emit:trigger-screenshot:null"}, true},
        {"quit", false, {"exit:0"}, false},
        {"quit", true, {"exit:0"}, true},
        // Identifiers match byte for byte; anything else does nothing.
        {"Show", false, {}, false},
        {"quit ", true, {}, true},
        {"", true, {}, true},
        {"kiru-tray", false, {}, false},
        {std::string("show\0", 5), false, {}, false},
    };
    for (const auto& c : cases) {
        FakeShell shell;
        shell.visible = c.visible;
        on_tray_menu_item(shell, c.id);
        EXPECT_EQ(shell.log, c.log) << "item " << c.id;
        // Checked apart from the log: "shot" must leave a hidden window hidden and a visible one
        // visible.
        EXPECT_EQ(shell.visible, c.visible_after) << "item " << c.id;
    }
}

TEST(TrayMenu, FailuresAreDropped) {
    FakeShell shell;
    shell.visible = false;
    // A non-empty text makes the fake's call fail with it. The failed show is not logged, yet the
    // focus is still asked for, which leaves "focus" alone in the log.
    shell.fail_show = "show refused";
    on_tray_menu_item(shell, "show");
    EXPECT_EQ(shell.log, Log{"focus"});

    shell.fail_emit = "page gone";
    on_tray_menu_item(shell, "voice");
    on_tray_menu_item(shell, "shot");
    // The log was not cleared, so the single entry from the first step proves that neither failed
    // emit added anything.
    EXPECT_EQ(shell.log, Log{"focus"});

    // Without the window `show` does nothing at all.
    shell.has_window = false;
    // Cleared so that the check below sees only what this call does.
    shell.log.clear();
    on_tray_menu_item(shell, "show");
    EXPECT_TRUE(shell.log.empty());

    // A loop that can no longer be reached still ends the process, with code 0.
    shell.loop_reachable = false;
    // The fake's immediate exit throws ExitNow, which lets the test go on where a real process
    // would be gone. Coming back without the throw is a failure.
    try {
        on_tray_menu_item(shell, "quit");
        ADD_FAILURE() << "quit returned";
    } catch (const FakeShell::ExitNow& e) {
        EXPECT_EQ(e.code, 0);
    }
    // The log holds no "exit:0": the ordinary exit did not go through, and only the immediate one
    // was recorded.
    EXPECT_EQ(shell.log, Log{"exit_now:0"});
}

TEST(TrayIcon, OnlyALeftReleaseShowsTheWindowAndBothReleasesOpenTheMenu) {
    using K = TrayEvent::Kind;
    using B = TrayEvent::Button;
    using S = TrayEvent::State;
    struct Case {
        TrayEvent event;
        bool shows;
        bool opens_menu;
    };
    // The two answers are independent: a right release opens the menu without showing the window,
    // while a left release does both. Events other than clicks do neither, even when they carry a
    // left release.
    const Case cases[] = {
        {{K::click, B::left, S::released}, true, true},
        {{K::click, B::left, S::pressed}, false, false},
        {{K::click, B::right, S::released}, false, true},
        {{K::click, B::right, S::pressed}, false, false},
        {{K::click, B::middle, S::released}, false, false},
        {{K::click, B::middle, S::pressed}, false, false},
        {{K::double_click, B::left, S::released}, false, false},
        {{K::double_click, B::right, S::released}, false, false},
        {{K::enter, B::left, S::released}, false, false},
        {{K::move, B::left, S::released}, false, false},
        {{K::leave, B::left, S::released}, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        FakeShell shell;
        shell.visible = false;
        on_tray_event(shell, cases[i].event);
        // The outer parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the comma inside the braces.
        EXPECT_EQ(shell.log, (cases[i].shows ? Log{"show", "focus"} : Log{})) << "case " << i;
        EXPECT_EQ(tray_event_opens_menu(cases[i].event), cases[i].opens_menu) << "case " << i;
    }
}

TEST(TrayIcon, ADoubleClickCountsAsItsTwoLeftReleases) {
    FakeShell shell;
    // The sequence of one double click. Only the two releases act, each giving "show" and "focus";
    // if the double_click event acted too, the log would have six entries instead of four.
    for (auto e :
         {TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::pressed},
          TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::released},
          TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::pressed},
          TrayEvent{TrayEvent::Kind::double_click, TrayEvent::Button::left, TrayEvent::State::pressed},
          TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::released}}) {
        on_tray_event(shell, e);
    }
    EXPECT_EQ(shell.log, (Log{"show", "focus", "show", "focus"}));
}

TEST(TrayHost, LosingTheLastHostBringsAHiddenWindowBack) {
    struct Case {
        bool has_window;
        bool visible;
        // Empty means that the question whether the window is visible gets an answer; any other
        // text is the error it fails with.
        std::string fail_visible;
        Log log;
    };
    const Case cases[] = {
        {true, false, "", {"show", "focus"}},
        {true, true, "", {}},
        // Not knowing whether it is hidden, the window is shown: that strands no one.
        {true, true, "no answer", {"show", "focus"}},
        {false, false, "", {}},
    };
    // In case 2 the fake's window is visible, but the failed query hides that, so it is shown and
    // focused all the same.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        FakeShell shell;
        shell.has_window = cases[i].has_window;
        shell.visible = cases[i].visible;
        shell.fail_visible = cases[i].fail_visible;
        kiru::app::on_tray_host_lost(shell);
        EXPECT_EQ(shell.log, cases[i].log) << "case " << i;
    }
}

TEST(IconPixmap, RgbaBecomesArgbInNetworkOrder) {
    // Two pixels of four bytes: D4 A8 43 FF becomes FF D4 A8 43, alpha first whatever the
    // machine's byte order. The second has alpha 0x80 and keeps its colour bytes, so colours are
    // not multiplied by alpha.
    kiru::codec::RgbaImage image{2, 1, {0xD4, 0xA8, 0x43, 0xFF, 0x0F, 0x1F, 0x35, 0x80}};
    EXPECT_EQ(kiru::codec::to_argb32_network_order(image),
              (std::vector<std::uint8_t>{0xFF, 0xD4, 0xA8, 0x43, 0x80, 0x0F, 0x1F, 0x35}));
}

}  // namespace
