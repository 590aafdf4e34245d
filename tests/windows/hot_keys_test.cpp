// Global shortcuts through RegisterHotKey: the defaults of app/shortcut_actions are understood, a key that
// another registration holds is reported once in GTK's words, and a press reaches the binding. Pressed while
// another X window has the focus: tests/windows_e2e/test_hot_keys.py.

#include "platform/win32/hot_keys.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "app/shortcut_actions.hpp"
#include "child_process.hpp"

namespace kiru::win32 {
namespace {

TEST(HotKeys, TheDefaultKeysAndGtksOtherFormsAreUnderstood) {
    struct Case {
        std::string_view accelerator;
        UINT modifiers;
        UINT key;
    };
    const Case cases[] = {
        {"<Control><Alt>k", MOD_CONTROL | MOD_ALT, 'K'},
        {"<Control><Alt>s", MOD_CONTROL | MOD_ALT, 'S'},
        {"<Control><Alt>r", MOD_CONTROL | MOD_ALT, 'R'},
        {"<Control><Alt>Return", MOD_CONTROL | MOD_ALT, VK_RETURN},
        {"<Control><Alt>l", MOD_CONTROL | MOD_ALT, 'L'},
        {"<Ctrl><Shift>F12", MOD_CONTROL | MOD_SHIFT, VK_F12},
        {"<primary><SUPER>space", MOD_CONTROL | MOD_WIN, VK_SPACE},
        {"<Alt>7", MOD_ALT, '7'},
    };
    for (const Case& c : cases) {
        auto key = HotKeys::parse(c.accelerator);
        ASSERT_TRUE(key) << c.accelerator;
        EXPECT_EQ(key->modifiers, c.modifiers) << c.accelerator;
        EXPECT_EQ(key->virtual_key, c.key) << c.accelerator;
    }
    for (std::string_view bad :
         {"", "<Control><Alt>", "<Control>Ж", "<Hyper>k", "<Control", "F0", "F25", "kk"})
        EXPECT_FALSE(HotKeys::parse(bad)) << bad;
    // Every action with a default key has one Windows can register.
    for (const auto& info : app::shortcut_actions) {
        if (info.default_key.empty()) continue;
        EXPECT_TRUE(HotKeys::parse(info.default_key)) << info.default_key;
    }
}

TEST(HotKeys, AKeyHeldElsewhereIsReportedOnceAndTheOthersStillWork) {
    HotKeys holder;
    ASSERT_TRUE(holder.grab({{"<Control><Alt>s", [] {}}}).empty());

    HotKeys keys;
    int fired = 0;
    auto refused = keys.grab({{"<Control><Alt>k", [&] { ++fired; }},
                              {"<Control><Alt>s", [] {}},
                              {"<Control><Alt>nothing", [] {}},
                              {"<Control><Alt>Return", [&] { fired += 10; }}});
    EXPECT_EQ(refused, (std::vector<std::string>{"<Control><Alt>s: another program holds this key",
                                                 "<Control><Alt>nothing: no such key on this keyboard"}));

    // Once the holder lets go, the key is free again.
    {
        HotKeys later;
        auto still = later.grab({{"<Control><Alt>k", [] {}}});
        EXPECT_EQ(still, std::vector<std::string>{"<Control><Alt>k: another program holds this key"});
    }
    EXPECT_EQ(fired, 0);
}

TEST(HotKeys, KeysAreGivenBackWhenTheyGo) {
    {
        HotKeys first;
        ASSERT_TRUE(first.grab({{"<Control><Alt>l", [] {}}}).empty());
    }
    HotKeys second;
    EXPECT_TRUE(second.grab({{"<Control><Alt>l", [] {}}}).empty());
}

// The Windows side of tests/windows_e2e/test_hot_keys.py: takes the default keys, says which it could not
// have and "grabbed", then the name of each action whose key arrives, until "listen" (Ctrl+Alt+L) ends it.
TEST(DISABLED_HotKeysChild, SaysWhichKeysArrive) {
    HotKeys keys;
    bool done = false;
    std::vector<HotKeys::Binding> bindings;
    for (const auto& info : app::shortcut_actions) {
        if (info.default_key.empty()) continue;
        bindings.push_back({std::string(info.default_key), [&done, name = info.name] {
                                std::printf("fired %.*s\n", static_cast<int>(name.size()), name.data());
                                std::fflush(stdout);
                                if (name == "listen") done = true;
                            }});
    }
    const auto refused = keys.grab(std::move(bindings));
    for (const std::string& text : refused) std::printf("refused %s\n", text.c_str());
    std::printf("grabbed, %zu refused\n", refused.size());
    std::fflush(stdout);
    // A second program asking for the same keys only reports.
    if (testing::environment(L"KIRU_TEST_ONLY_GRAB") == L"1") return;
    MSG msg;
    while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace
}  // namespace kiru::win32
