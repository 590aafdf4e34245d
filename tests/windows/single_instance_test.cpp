// One Kiru per session, with real processes: this test program is started again as a second Kiru, which
// must hand its action to the first (running a message loop here) and end with code 0.

#include "platform/win32/single_instance.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {
namespace {

constexpr std::array<std::string_view, 6> names{"toggle", "shot", "voice", "ask", "listen", "setup"};

std::wstring env(const wchar_t* name) {
    return testing::environment(name);
}

// The second start: claims with the action in KIRU_TEST_ACTION ("-" for none) and expects what
// KIRU_TEST_EXPECT says: "forwarded", or "error" (then the error text goes to stdout).
TEST(DISABLED_SingleInstanceChild, Claims) {
    const std::string action = to_utf8(env(L"KIRU_TEST_ACTION"));
    const std::string expect = to_utf8(env(L"KIRU_TEST_EXPECT"));
    SingleInstance instance(names, true);
    std::string refusal;
    auto role =
        instance.claim(action == "-" ? std::nullopt : std::optional<std::string_view>(action), refusal);
    if (expect == "error") {
        ASSERT_FALSE(role);
        EXPECT_EQ(role.error(), "the running Kiru has no action " + action);
        return;
    }
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstance::Role::forwarded) << refusal;
}

struct Second {
    DWORD exit_code = 1;
};

// Starts the second with this action and expectation, and runs this thread's messages until it ends.
Second run_second(const std::string& action, const std::string& expect) {
    SetEnvironmentVariableW(L"KIRU_TEST_ACTION", to_wide(action).c_str());
    SetEnvironmentVariableW(L"KIRU_TEST_EXPECT", to_wide(expect).c_str());
    Second out;
    UniqueHandle child = testing::start_self(L"DISABLED_SingleInstanceChild.Claims");
    if (!child) {
        ADD_FAILURE() << system_text(GetLastError());
        return out;
    }
    HANDLE process = child.get();
    // The first's side of the hand-over is its message loop: the child's WM_COPYDATA is served while waiting.
    while (MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    GetExitCodeProcess(child.get(), &out.exit_code);
    return out;
}

TEST(SingleInstance, ASecondStartHandsItsActionToTheFirstAndEnds) {
    SingleInstance first(names, true);
    std::vector<std::string> actions;
    int activations = 0;
    first.on_action([&](std::string_view name) { actions.emplace_back(name); });
    first.on_activate([&] { ++activations; });
    std::string refusal;
    auto role = first.claim(std::nullopt, refusal);
    ASSERT_TRUE(role) << role.error();
    ASSERT_EQ(*role, SingleInstance::Role::first) << refusal;

    for (std::string_view name : names) {
        EXPECT_EQ(run_second(std::string(name), "forwarded").exit_code, 0u) << name;
    }
    EXPECT_EQ(actions, std::vector<std::string>(names.begin(), names.end()));
    EXPECT_EQ(activations, 0);

    // A plain second start: the first is asked to show itself.
    EXPECT_EQ(run_second("-", "forwarded").exit_code, 0u);
    EXPECT_EQ(activations, 1);

    // A name the first does not know reaches nothing, and the second says so.
    EXPECT_EQ(run_second("format-disk", "error").exit_code, 0u);
    EXPECT_EQ(actions.size(), names.size());
    EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, AMessageThatIsNotAHandOverIsRefused) {
    SingleInstance first(names, true);
    std::vector<std::string> actions;
    first.on_action([&](std::string_view name) { actions.emplace_back(name); });
    std::string refusal;
    auto role = first.claim(std::nullopt, refusal);
    ASSERT_TRUE(role && *role == SingleInstance::Role::first) << refusal;
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, SingleInstance::window_class, nullptr);
    ASSERT_NE(window, nullptr);

    // Any program of the desktop may send: a wrong tag, a long name, or a name with a tail are dropped.
    struct Case {
        ULONG_PTR tag;
        std::string bytes;
    };
    const Case cases[] = {{0, "shot"},
                          {0x4b495255, std::string(65, 'a')},
                          {0x4b495255, std::string("shot\0x", 6)},
                          {0x4b495255, "Shot"}};
    for (const Case& c : cases) {
        COPYDATASTRUCT data{c.tag, static_cast<DWORD>(c.bytes.size()), const_cast<char*>(c.bytes.data())};
        EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), FALSE) << c.bytes;
    }
    EXPECT_TRUE(actions.empty());
}

TEST(SingleInstance, AFirstThatEndedLeavesThePlaceToTheNext) {
    {
        SingleInstance gone(names, true);
        std::string refusal;
        auto role = gone.claim(std::nullopt, refusal);
        ASSERT_TRUE(role && *role == SingleInstance::Role::first) << refusal;
    }
    SingleInstance next(names, true);
    std::string refusal;
    auto role = next.claim(std::string_view("shot"), refusal);
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstance::Role::first) << refusal;

    // Not unique (the test builds driven one after another): always the first, whoever runs.
    SingleInstance free(names, false);
    auto free_role = free.claim(std::nullopt, refusal);
    ASSERT_TRUE(free_role);
    EXPECT_EQ(*free_role, SingleInstance::Role::first);
}

}  // namespace
}  // namespace kiru::win32
