// The global shortcuts' and desktop actions' actions, over the recording shell.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shortcut_actions.hpp"
#include "commands/capture.hpp"
#include "fake_shell.hpp"

using kiru::app::perform;
using kiru::app::shortcut_action_named;
using kiru::app::ShortcutAction;
using kiru::testing::FakeShell;
using kiru::testing::FakeTrayHost;
using Log = std::vector<std::string>;

namespace {

// The lookup runs from text to action, one assertion for each name, so a renamed or dropped name
// fails on its own line.
TEST(ShortcutActions, NamesAreTheDesktopActionsAndNothingElse) {
    EXPECT_EQ(shortcut_action_named("toggle"), ShortcutAction::toggle);
    EXPECT_EQ(shortcut_action_named("shot"), ShortcutAction::shot);
    EXPECT_EQ(shortcut_action_named("voice"), ShortcutAction::voice);
    EXPECT_EQ(shortcut_action_named("ask"), ShortcutAction::ask);
    EXPECT_EQ(shortcut_action_named("setup"), ShortcutAction::setup);
    EXPECT_EQ(shortcut_action_named("listen"), ShortcutAction::listen);
    // Each near miss would pass under a looser match: one that ignored case would take "Shot", one
    // that stripped dashes "--shot", one that trimmed blanks "ask ". The name must match whole,
    // and the empty string names nothing.
    for (const char* other : {"", "Shot", "--shot", "show", "quit", "ask "})
        EXPECT_FALSE(shortcut_action_named(other)) << other;
}

// None of them takes the focus, but the set-up: the user is typing in another application, or, for the
// set-up, came to type into Kiru.
TEST(ShortcutActions, TheCommandLineNamesAtMostOneAction) {
    using Args = std::vector<std::string_view>;
    // The rows fix the rules of the scan: the first element is skipped even if it reads like a
    // flag, a flag needs exactly two dashes and the right case, unknown arguments are passed over,
    // and the first known flag wins. So "--unknown", "--listen", "--shot" gives listen.
    const struct {
        Args args;
        std::optional<ShortcutAction> action;
    } cases[] = {
        {{"kiru"}, std::nullopt},
        {{"kiru", "--shot"}, ShortcutAction::shot},
        {{"--shot"}, std::nullopt},  // the program's own name, whatever it says
        {{"kiru", "shot", "-shot", "--", "--Shot"}, std::nullopt},
        {{"kiru", "--unknown", "--listen", "--shot"}, ShortcutAction::listen},
    };
    for (const auto& c : cases) EXPECT_EQ(kiru::app::requested_action(c.args), c.action) << c.args.size();
    // Every action by its own name, as a second start hands it on.
    for (const auto& info : kiru::app::shortcut_actions) {
        // Args holds views, not strings, so the joined flag needs a named owner that outlives the
        // call.
        const std::string flag = "--" + std::string(kiru::app::name_of(info.action));
        EXPECT_EQ(kiru::app::requested_action(Args{"kiru", flag}), info.action) << flag;
    }
}

TEST(ShortcutActions, EachDoesWhatItsCounterpartDoesWithoutTheFocus) {
    struct Case {
        const char* name;
        ShortcutAction action;
        bool visible;
        // Matters to toggle: a visible window is hidden only if this is true, else the shell gets
        // no call at all.
        bool tray_present;
        // The shell's calls in full and in order; an extra, missing or swapped call fails the row.
        Log log;
        bool visible_after;
    };
    const Case cases[] = {
        {"toggle shows a hidden window above the others",
         ShortcutAction::toggle,
         false,
         true,
         {"show_unfocused", "keep_above:1"},
         true},
        {"toggle hides a visible one", ShortcutAction::toggle, true, true, {"hide"}, false},
        {"toggle keeps it where no tray could bring it back", ShortcutAction::toggle, true, false, {}, true},
        {"shot asks the page for a capture without the focus",
         ShortcutAction::shot,
         true,
         true,
         {R"(emit:trigger-screenshot:{"focus":false})"},
         true},
        {"voice is the tray's",
         ShortcutAction::voice,
         false,
         true,
         {"emit:trigger-voice:null", "show_unfocused"},
         true},
        {"listen is the tray's", ShortcutAction::listen, false, true, {"emit:trigger-listen:null"}, false},
        {"ask with a visible window", ShortcutAction::ask, true, true, {"emit:trigger-ask:null"}, true},
        {"ask shows a hidden window afterwards",
         ShortcutAction::ask,
         false,
         true,
         {"emit:trigger-ask:null", "show_unfocused"},
         true},
        {"setup opens the page's set-up in a shown, focused window",
         ShortcutAction::setup,
         false,
         true,
         {"emit:trigger-setup:null", "show", "focus"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new shell for each row, so no log entry or delay carries over from the row before.
        FakeShell shell;
        FakeTrayHost tray;
        tray.here = c.tray_present;
        shell.set_tray_host(&tray);
        shell.visible = c.visible;
        perform(shell, c.action);
        // A step that waits on a timer shows up in the log only after its wait is released and the
        // posted work has run, so both come before the comparisons.
        shell.release_timed();
        shell.run_posted();
        EXPECT_EQ(shell.log, c.log);
        EXPECT_EQ(shell.visible, c.visible_after);
        // A row that asked for no delay passes here with nothing to compare; one that did may use
        // only this delay.
        for (auto delay : shell.delays()) EXPECT_EQ(delay, kiru::app::ask_show_delay);
    }
}

// The page's screenshot for `ask` keeps a hidden window away until it is taken; the window comes back after.
TEST(ShortcutActions, AskShowsTheWindowOnlyOnceAScreenshotUnderWayIsTaken) {
    FakeShell shell;
    // Starting hidden is what gives ask a window to show; with a visible one it only emits its
    // event.
    shell.visible = false;
    perform(shell, ShortcutAction::ask);
    kiru::commands::after_capture(shell, [] {});  // nothing under way: runs at once
    // The timed step must be pending before it is released, hence an assertion that ends the test
    // if it never arrives.
    ASSERT_TRUE(shell.await_timed(1));
    shell.release_timed();
    shell.run_posted();
    // The whole log is compared, so the window is shown once, and after the event.
    EXPECT_EQ(shell.log, (Log{"emit:trigger-ask:null", "show_unfocused"}));
}

}  // namespace
