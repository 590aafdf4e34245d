/*
 * Sends toggle_window, quit_app and open_external through the command table, with a fake shell and
 * a fake opener behind it. A test sets fields on the fakes, makes a call, then checks both the
 * answer and what the fakes recorded. The shell's log is mostly compared as a whole list, so an
 * extra, missing or misplaced step fails. Within one test the fakes keep their state from call to
 * call, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "call.hpp"
#include "commands/window.hpp"
#include "fake_shell.hpp"
#include "program_table.hpp"

using kiru::testing::call;
using kiru::testing::FakeOpener;
using kiru::testing::FakeShell;
using Log = std::vector<std::string>;

namespace {

// GoogleTest builds a new fixture for each test, so logs and failure settings do not leak from one
// test to the next.
struct WindowCommands : ::testing::Test {
    FakeShell shell;
    FakeOpener opener;
    // Stays below shell and opener: members are initialised in the order they are declared, and
    // the table is built from both.
    kiru::bridge::CommandTable table = kiru::testing::program_table(shell, opener);
};

TEST_F(WindowCommands, ToggleHidesAVisibleWindowAndBringsBackAHiddenOne) {
    auto hidden = call(table, "toggle_window");
    EXPECT_TRUE(hidden.resolved());
    EXPECT_EQ(hidden.answer.value, nlohmann::json({{"ok", true}}));
    EXPECT_EQ(shell.log, Log{"hide"});
    EXPECT_TRUE(call(table, "toggle_window").resolved());
    // The log was not cleared, so the first hide still leads the list and the second toggle added
    // the other three entries.
    EXPECT_EQ(shell.log, (Log{"hide", "show", "keep_above:1", "focus"}));
}

TEST_F(WindowCommands, ToggleFailures) {
    shell.fail_visible = "no such window";
    EXPECT_TRUE(call(table, "toggle_window").rejected_with("no such window"));
    // Cleared so that the next toggle gets past the visibility query and reaches the hide step.
    shell.fail_visible.clear();

    shell.fail_hide = "hide refused";
    EXPECT_TRUE(call(table, "toggle_window").rejected_with("hide refused"));
    EXPECT_TRUE(shell.visible);

    shell.visible = false;
    shell.fail_show = "show refused";
    EXPECT_TRUE(call(table, "toggle_window").rejected_with("show refused"));
    // Refused steps leave no entry. Stay-on-top and focus were not yet set to fail, so an empty
    // log also shows that a failed show ends the toggle before them.
    EXPECT_TRUE(shell.log.empty());

    // Stay-on-top and focus are best effort once the window is back.
    shell.fail_show.clear();
    shell.fail_keep_above = shell.fail_focus = "refused";
    EXPECT_TRUE(call(table, "toggle_window").resolved());
    EXPECT_EQ(shell.log, Log{"show"});

    shell.has_window = false;
    EXPECT_EQ(call(table, "toggle_window").times, 1);
    EXPECT_TRUE(call(table, "toggle_window").answer.rejected());
}

TEST_F(WindowCommands, HidingWaitsForATrayHostShowingNeverDoes) {
    kiru::testing::FakeTrayHost host;
    shell.set_tray_host(&host);
    // The Russian message says that the window cannot be hidden because the tray icon is
    // unavailable.
    const std::string refused = "Нельзя скрыть окно: значок в трее недоступен";
    struct Case {
        bool host_here;
        bool visible;
        bool rejected;
        Log log;
        bool visible_after;
    };
    // Just one of the four combinations is refused: a visible window with no tray host, which
    // could not be brought back from the tray once hidden.
    const Case cases[] = {
        {false, true, true, {}, true},
        {true, true, false, {"hide"}, false},
        // A hidden window always comes back, host or not.
        {false, false, false, {"show", "keep_above:1", "focus"}, true},
        {true, false, false, {"show", "keep_above:1", "focus"}, true},
    };
    for (const auto& c : cases) {
        // Host, visibility and log are all reset here, so no row depends on the one before it.
        host.here = c.host_here;
        shell.visible = c.visible;
        shell.log.clear();
        auto s = call(table, "toggle_window");
        if (c.rejected) {
            EXPECT_TRUE(s.rejected_with(refused)) << s.answer.text;
        } else {
            EXPECT_TRUE(s.resolved()) << s.answer.text;
        }
        EXPECT_EQ(shell.log, c.log) << "host " << c.host_here << ", visible " << c.visible;
        EXPECT_EQ(shell.visible, c.visible_after) << "host " << c.host_here << ", visible " << c.visible;
    }
}

TEST_F(WindowCommands, QuitAsksTheLoopOrEndsAtOnce) {
    auto s = call(table, "quit_app");
    EXPECT_TRUE(s.resolved());
    EXPECT_EQ(shell.log, Log{"exit:0"});

    shell.loop_reachable = false;
    (void)call(table, "quit_app");  // the fake's exit_now throws where the real one ends the process
    // The earlier exit:0 is still in the log, hence the look at the last entry alone.
    EXPECT_EQ(shell.log.back(), "exit_now:0");
}

TEST_F(WindowCommands, OpenExternalHandsOverOnlyWebMailAndPhoneLinks) {
    for (const char* url :
         {"https://example.com/a?b=c", "http://x", "HTTPS://X", "mailto:a@b.c", "tel:+100"}) {
        auto s = call(table, "open_external", nlohmann::json{{"url", url}}.dump());
        EXPECT_TRUE(s.resolved()) << url << ": " << s.answer.text;
    }
    EXPECT_EQ(opener.opened.size(), 5u);
    EXPECT_EQ(opener.opened[0], "https://example.com/a?b=c");

    for (const char* url : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "", " https://x",
                            "ftp://x", "smb://host/share", "x-scheme-handler:foo", "https//x", "1http://x"}) {
        auto s = call(table, "open_external", nlohmann::json{{"url", url}}.dump());
        EXPECT_EQ(s.times, 1);
        EXPECT_TRUE(s.answer.rejected()) << url;
    }
    // The count has not moved: no refused link reached the opener. The list includes near misses
    // such as a leading space, a missing colon and a digit before http.
    EXPECT_EQ(opener.opened.size(), 5u);

    // A C string would end at the U+0000 and open what came before it; no control character belongs in a
    // link at all.
    for (std::string url :
         {std::string("https://example.com/\0file:///etc/passwd", 39), std::string("https://x/\n"),
          std::string("https://x/\t"), std::string("https://x/\x7f"), std::string("https://x/\xC2\x85"),
          std::string("\x01https://x")}) {
        // The length 39 is 20 characters, the zero byte and 18 more; without it the string would
        // end at the zero. The bytes C2 85 are U+0085, a control character outside ASCII.
        auto s = call(table, "open_external", nlohmann::json{{"url", url}}.dump());
        EXPECT_TRUE(s.rejected_with("refused to open a link holding control characters")) << s.answer.text;
    }
    EXPECT_TRUE(
        call(table, "open_external", nlohmann::json{{"url", "https://x/\xC2\xA0é"}}.dump()).resolved());
    // U+00A0 comes after the last of the control characters U+0080 to U+009F, so that link was
    // opened as the sixth.
    EXPECT_EQ(opener.opened.size(), 6u);

    opener.fail = "Operation not supported";
    EXPECT_TRUE(
        call(table, "open_external", R"({"url":"https://x"})").rejected_with("Operation not supported"));
}

}  // namespace
