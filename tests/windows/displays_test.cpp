// The Windows side of tests/windows_e2e/test_displays.py: the monitors as this process is shown them, and
// the first one's pixels as the capture reads them.

#include "platform/win32/displays.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "child_process.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {
namespace {

LRESULT CALLBACK plain_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

// Shows a window of one colour at a place of its own, painted before this returns.
HWND show_colour(int x, int y, int width, int height, COLORREF colour) {
    WNDCLASSW klass{};
    klass.lpfnWndProc = &plain_window;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.hbrBackground = CreateSolidBrush(colour);
    const std::wstring name = L"kiru-colour-" + std::to_wstring(colour);
    klass.lpszClassName = name.c_str();
    RegisterClassW(&klass);
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name.c_str(), L"", WS_POPUP, x, y, width,
                                  height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return window;
}

// Shows two windows of known colours, prints each monitor as "monitor NAME X Y WIDTH HEIGHT SCALE", then
// grabs the first one twice (the second time into the kept DIB) and writes its RGBA rows, without the
// filter bytes, to KIRU_TEST_PIXELS.
TEST(DISABLED_DisplaysChild, GrabsTheFirstMonitor) {
    HWND orange = show_colour(100, 50, 200, 120, RGB(0xff, 0x80, 0x00));
    HWND blue = show_colour(0, 300, 64, 32, RGB(0x12, 0x34, 0x56));
    ASSERT_TRUE(orange && blue);
    Displays displays;
    auto monitors = displays.enumerate();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_FALSE(monitors->empty());
    for (const platform::Monitor& m : *monitors)
        std::printf("monitor %s %d %d %d %d %g\n", m.name.c_str(), m.x, m.y, m.width, m.height, m.scale);
    const platform::Monitor& first = monitors->front();
    const int width = static_cast<int>(static_cast<float>(first.width) * first.scale);
    const int height = static_cast<int>(static_cast<float>(first.height) * first.scale);
    codec::ScanlineImage image;
    for (int round = 0; round < 2; ++round) {
        Status grabbed = displays.grab(first, width, height, image);
        ASSERT_TRUE(grabbed) << grabbed.error();
    }
    ASSERT_EQ(image.width(), width);
    ASSERT_EQ(image.height(), height);
    UniqueHandle out(CreateFileW(testing::environment(L"KIRU_TEST_PIXELS").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(out) << system_text(GetLastError());
    for (int y = 0; y < height; ++y) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(out.get(), image.row(y), static_cast<DWORD>(width) * 4, &written, nullptr));
    }
    std::printf("grabbed %dx%d\n", width, height);
}

}  // namespace
}  // namespace kiru::win32
