// The tray icon's window as the notification area talks to it: version-4 notifications become the
// behaviour's pointer events, the menu opens only on the context-menu notification, and a restarted taskbar
// gets the icon again. On a real XEmbed tray, clicked and its menu chosen from:
// tests/windows_e2e/test_tray.py with the helper below.

#include "platform/win32/tray.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "app/tray_actions.hpp"
#include "child_process.hpp"
#include "codec/png.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {
namespace {

// Runs posted tasks on the thread that made it, through that thread's message queue.
class QueueShell final : public platform::Shell {
  public:
    QueueShell() : thread_(GetCurrentThreadId()) {}
    platform::Window* find_window(std::string_view) override { return nullptr; }
    Status emit(std::string_view, const nlohmann::json&) override { return {}; }
    bool request_exit(int) override {
        PostQuitMessage(0);
        return true;
    }
    [[noreturn]] void exit_now(int code) override { ExitProcess(static_cast<UINT>(code)); }
    void post(std::function<void()> task) override {
        PostThreadMessageW(thread_, WM_APP + 7, 0,
                           reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
    }
    // The message loop, until WM_QUIT; posted tasks run in it.
    static void run() {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (!msg.hwnd && msg.message == WM_APP + 7) {
                std::unique_ptr<std::function<void()>> task(
                    reinterpret_cast<std::function<void()>*>(msg.lParam));
                (*task)();
                continue;
            }
            DispatchMessageW(&msg);
        }
    }

  private:
    DWORD thread_;
};

// The program's own items and menu rule; every gesture written down.
class Recorder final : public platform::TrayBehaviour {
  public:
    std::span<const platform::TrayMenuItem> menu() const override { return app::tray_menu; }
    void on_menu_item(std::string_view id) override { said("item " + std::string(id)); }
    void on_event(const platform::TrayEvent& e) override {
        static constexpr const char* kinds[] = {"click", "double_click", "enter", "move", "leave"};
        static constexpr const char* buttons[] = {"left", "right", "middle"};
        said(std::string("event ") + kinds[static_cast<int>(e.kind)] + " " +
             buttons[static_cast<int>(e.button)] +
             (e.state == platform::TrayEvent::State::pressed ? " pressed" : " released") + " " +
             std::to_string(static_cast<int>(e.x)) + "," + std::to_string(static_cast<int>(e.y)));
    }
    bool opens_menu(const platform::TrayEvent& e) const override {
        const_cast<Recorder*>(this)->said("asked");
        return menus && app::tray_event_opens_menu(e);
    }
    void on_host_lost() override { said("lost"); }

    void said(std::string line) {
        if (print) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        lines.push_back(std::move(line));
    }
    std::vector<std::string> lines;
    bool menus = true;
    bool print = false;
};

// A small icon of one colour, made here: the test program has no icon resource.
HICON plain_icon() {
    const int side = GetSystemMetrics(SM_CXSMICON);
    std::vector<std::uint32_t> colour(static_cast<std::size_t>(side * side), 0xffe05a10u);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(side * side / 8), 0);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = CreateBitmap(side, side, 1, 32, colour.data());
    info.hbmMask = CreateBitmap(side, side, 1, 1, mask.data());
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return icon;
}

// Wine makes top-level windows only with a display driver, an X display here: without one there is no tray.
bool can_make_windows() {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (probe) DestroyWindow(probe);
    return probe != nullptr;
}

// A PNG image of 32 × 32 pixels, half of it translucent.
std::string icon_png() {
    codec::ScanlineImage image;
    if (!image.reset(32, 32)) return {};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* p = image.row(y) + 4 * x;
            p[0] = 0xe0, p[1] = 0x5a, p[2] = 0x10, p[3] = static_cast<std::uint8_t>(x < 16 ? 255 : 128);
        }
    }
    std::vector<std::uint8_t> png;
    codec::PngEncoder encoder;
    if (!encoder.encode(image, png)) return {};
    return std::string(png.begin(), png.end());
}

LRESULT notify(const Tray& tray, UINT event, int x, int y, UINT id = Tray::icon_id) {
    return SendMessageW(tray.window(), Tray::callback_message, MAKEWPARAM(x, y), MAKELPARAM(event, id));
}

TEST(Tray, NotificationsBecomeTheBehavioursEventsAndOnlyTheContextMenuAsksForTheMenu) {
    if (!can_make_windows()) GTEST_SKIP() << "no display to make windows on";
    QueueShell shell;
    Recorder behaviour;
    behaviour.menus = false;  // no modal menu in a unit test; that it would open is what is asked
    {
        auto tray = Tray::create_with_icon(shell, behaviour, plain_icon());
        ASSERT_TRUE(tray) << tray.error();
        EXPECT_EQ(shell.tray_host(), tray->get());

        // A left click as version 4 reports it: down, up, then NIN_SELECT (nothing of its own).
        notify(**tray, WM_LBUTTONDOWN, 1200, 790);
        notify(**tray, WM_LBUTTONUP, 1200, 790);
        notify(**tray, NIN_SELECT, 1200, 790);
        // A right click: down, up, and the context menu notification, which alone may open the menu.
        notify(**tray, WM_RBUTTONDOWN, 1201, 791);
        notify(**tray, WM_RBUTTONUP, 1201, 791);
        notify(**tray, WM_CONTEXTMENU, 1201, 791);
        // The keyboard's selection is a left click; another icon's notifications are not ours.
        notify(**tray, NIN_KEYSELECT, 10, 20);
        notify(**tray, WM_LBUTTONUP, 5, 5, Tray::icon_id + 1);
        notify(**tray, WM_LBUTTONDBLCLK, -3, -4);
        EXPECT_EQ(behaviour.lines, (std::vector<std::string>{
                                       "event click left pressed 1200,790",
                                       "event click left released 1200,790",
                                       "event click right pressed 1201,791",
                                       "event click right released 1201,791",
                                       "asked",
                                       "event click left released 10,20",
                                       "event double_click left pressed -3,-4",
                                   }));
    }
    EXPECT_EQ(shell.tray_host(), nullptr);
}

TEST(Tray, WithoutAnIconResourceTheImageGivenIsTheIcon) {
    if (!can_make_windows()) GTEST_SKIP() << "no display to make windows on";
    QueueShell shell;
    Recorder behaviour;
    // This test program has no resources (kiru.exe has its icon as resource 1): neither an image...
    auto none = Tray::create(shell, behaviour);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("the tray icon is missing from the program's resources: ", 0), 0u)
        << none.error();
    // ... nor bytes that are no image make a tray.
    auto damaged = Tray::create(shell, behaviour, "\x89PNG\r\n\x1a\n not an image");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "иконка трея повреждена");
    EXPECT_EQ(shell.tray_host(), nullptr);

    // A PNG image, as the program's assets hold one.
    auto tray = Tray::create(shell, behaviour, icon_png());
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_EQ(shell.tray_host(), tray->get());
}

TEST(Tray, ARestartedTaskbarGetsTheIconAgain) {
    if (!can_make_windows()) GTEST_SKIP() << "no display to make windows on";
    QueueShell shell;
    Recorder behaviour;
    auto tray = Tray::create_with_icon(shell, behaviour, plain_icon());
    ASSERT_TRUE(tray) << tray.error();
    if (!(*tray)->present()) GTEST_SKIP() << "no notification area on this system";
    // The taskbar lost the icon, as a restarted Explorer has none; its broadcast brings it back.
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = (*tray)->window();
    gone.uID = Tray::icon_id;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    SendMessageW((*tray)->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE((*tray)->present());
    // It is there again: it can be changed, and deleted once more.
    (*tray)->set_tooltip("Kiru — слушаю собеседника");
    NOTIFYICONDATAW again = gone;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &again));
    EXPECT_TRUE(behaviour.lines.empty());
}

// The menu's items and where each is on the screen, printed for the test driving this helper ("menu TEXT X
// Y", the item's centre, then "menu-end") once the menu's loop is idle, the menu drawn; the tray's window is
// subclassed for it, the tray left as it is.
WNDPROC tray_procedure = nullptr;
LRESULT CALLBACK watch_menu(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    static HWND reported = nullptr;
    if (message == WM_EXITMENULOOP) reported = nullptr;
    if (message == WM_ENTERIDLE && wparam == MSGF_MENU && reinterpret_cast<HWND>(lparam) != reported) {
        reported = reinterpret_cast<HWND>(lparam);
        auto menu = reinterpret_cast<HMENU>(SendMessageW(reported, MN_GETHMENU, 0, 0));
        for (int i = 0, n = menu ? GetMenuItemCount(menu) : 0; i < n; ++i) {
            wchar_t text[256] = {};
            GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
            RECT r{};
            GetMenuItemRect(nullptr, menu, static_cast<UINT>(i), &r);
            std::printf("menu %s %ld %ld\n", to_utf8(text).c_str(), (r.left + r.right) / 2,
                        (r.top + r.bottom) / 2);
        }
        std::printf("menu-end\n");
        std::fflush(stdout);
    }
    return CallWindowProcW(tray_procedure, window, message, wparam, lparam);
}

// The Windows side of tests/windows_e2e/test_tray.py: the tray with the program's menu, saying "ready" and
// then each gesture; standard input's "restart" drops the icon and broadcasts TaskbarCreated, as a restarted
// Explorer would, and its end ends the helper.
TEST(DISABLED_TrayChild, ReportsWhatTheUserDoes) {
    QueueShell shell;
    Recorder behaviour;
    behaviour.print = true;
    auto tray = Tray::create(shell, behaviour, icon_png());
    ASSERT_TRUE(tray) << tray.error();
    tray_procedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW((*tray)->window(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&watch_menu)));
    std::printf("ready present=%d\n", (*tray)->present() ? 1 : 0);
    std::fflush(stdout);
    std::thread input([&shell, &tray, window = (*tray)->window()] {
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::string_view(line).starts_with("end-taskbar")) {
                // As a crashed Explorer: the taskbar's process ends, with the icon's host in it.
                shell.post([] {
                    DWORD pid = 0;
                    GetWindowThreadProcessId(FindWindowW(L"Shell_TrayWnd", nullptr), &pid);
                    UniqueHandle bar(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
                    std::printf("taskbar ended=%d\n", bar && TerminateProcess(bar.get(), 1) ? 1 : 0);
                    std::fflush(stdout);
                });
            }
            if (std::string_view(line).starts_with("present")) {
                shell.post([&tray = **tray] {
                    std::printf("present=%d\n", tray.present() ? 1 : 0);
                    std::fflush(stdout);
                });
            }
            if (std::string_view(line).starts_with("restart")) {
                shell.post([window] {
                    NOTIFYICONDATAW gone{};
                    gone.cbSize = sizeof gone;
                    gone.hWnd = window;
                    gone.uID = Tray::icon_id;
                    Shell_NotifyIconW(NIM_DELETE, &gone);
                    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
                });
            }
        }
        shell.post([] { PostQuitMessage(0); });
    });
    QueueShell::run();
    input.join();
}

}  // namespace
}  // namespace kiru::win32
