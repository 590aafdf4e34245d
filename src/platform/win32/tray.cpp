#include "platform/win32/tray.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <iterator>

#include "config/settings.hpp"
#include "platform/win32/guarded.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

constexpr const wchar_t* window_class = L"com.kiru.desktop.tray";

platform::TrayEvent pointer(platform::TrayEvent::Kind kind, platform::TrayEvent::Button button,
                            platform::TrayEvent::State state, int x, int y) {
    platform::TrayEvent event;
    event.kind = kind;
    event.button = button;
    event.state = state;
    event.x = x;
    event.y = y;
    return event;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(platform::Shell& shell, platform::TrayBehaviour& behaviour,
                                           std::string_view icon_png) {
    const HINSTANCE program = GetModuleHandleW(nullptr);
    const int width = GetSystemMetrics(SM_CXSMICON), height = GetSystemMetrics(SM_CYSMICON);
    HICON icon = nullptr;
    // LoadIconWithScaleDown scales a larger image of the icon down rather than a smaller one up; it is in
    // the common controls of version 6 (the program's manifest asks for them; MinGW's import library lacks
    // it), so it is looked up.
    using ScaleDown = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
    if (HMODULE controls = LoadLibraryW(L"comctl32.dll")) {
        if (auto scale_down = reinterpret_cast<ScaleDown>(
                reinterpret_cast<void*>(GetProcAddress(controls, "LoadIconWithScaleDown"))))
            if (FAILED(scale_down(program, MAKEINTRESOURCEW(program_icon), width, height, &icon)))
                icon = nullptr;
    }
    if (!icon)
        icon = static_cast<HICON>(
            LoadImageW(program, MAKEINTRESOURCEW(program_icon), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
    if (!icon && !icon_png.empty()) {
        // An icon's image may be a whole PNG file, as in .ico files since Windows Vista.
        if (icon_png.size() > 0x7fffffff) return make_error(std::string(damaged_icon));
        icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(icon_png.data())),
                                        static_cast<DWORD>(icon_png.size()), TRUE, 0x00030000, width, height,
                                        LR_DEFAULTCOLOR);
        if (!icon) return make_error(std::string(damaged_icon));
    }
    if (!icon) return system_error("the tray icon is missing from the program's resources", GetLastError());
    return create_with_icon(shell, behaviour, icon);
}

Result<std::unique_ptr<Tray>> Tray::create_with_icon(platform::Shell& shell,
                                                     platform::TrayBehaviour& behaviour, HICON icon) {
    std::unique_ptr<Tray> tray(new Tray(shell, behaviour, icon));

    tray->menu_ = CreatePopupMenu();
    if (!tray->menu_) return system_error("cannot create the tray menu", GetLastError());
    const auto items = behaviour.menu();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Command ids count from 1: TrackPopupMenu's 0 means nothing was chosen.
        if (!AppendMenuW(tray->menu_, MF_STRING, i + 1, to_wide(items[i].text).c_str()))
            return system_error("cannot create the tray menu", GetLastError());
    }

    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = &Tray::window_proc;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = window_class;
    if (!RegisterClassExW(&klass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return system_error("cannot create the tray icon's window", GetLastError());
    // Top-level and never shown: TaskbarCreated is broadcast to top-level windows only.
    tray->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, window_class, L"Kiru", WS_POPUP, 0, 0, 0, 0, nullptr,
                                    nullptr, GetModuleHandleW(nullptr), tray.get());
    if (!tray->window_) return system_error("cannot create the tray icon's window", GetLastError());
    tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated Kiru would otherwise never hear it from the user's Explorer.
    if (tray->taskbar_created_)
        ChangeWindowMessageFilterEx(tray->window_, tray->taskbar_created_, MSGFLT_ALLOW, nullptr);

    tray->add();
    shell.set_tray_host(tray.get());
    return tray;
}

Tray::Tray(platform::Shell& shell, platform::TrayBehaviour& behaviour, HICON icon)
    : shell_(shell), behaviour_(behaviour), icon_(icon), tooltip_(to_wide(settings::product_name)) {}

Tray::~Tray() {
    unwatch_taskbar();
    if (shell_.tray_host() == this) shell_.set_tray_host(nullptr);
    if (added_) {
        NOTIFYICONDATAW d = data(0);
        Shell_NotifyIconW(NIM_DELETE, &d);
    }
    if (window_) DestroyWindow(window_);
    if (menu_) DestroyMenu(menu_);
    if (icon_) DestroyIcon(icon_);
}

NOTIFYICONDATAW Tray::data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window_;
    d.uID = icon_id;
    d.uFlags = flags;
    d.uCallbackMessage = callback_message;
    d.hIcon = icon_;
    const std::size_t n = std::min(tooltip_.size(), std::size(d.szTip) - 1);
    tooltip_.copy(d.szTip, n);
    d.szTip[n] = L'\0';
    d.uVersion = NOTIFYICON_VERSION_4;
    return d;
}

void Tray::add() {
    NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    // An icon the taskbar kept (TaskbarCreated without a restart, a second broadcast) is there already.
    added_ = Shell_NotifyIconW(NIM_ADD, &d) || Shell_NotifyIconW(NIM_MODIFY, &d);
    // Version 4: the pointer's place comes with every notification, and the context menu as its own one.
    if (added_) Shell_NotifyIconW(NIM_SETVERSION, &d);
    if (added_) watch_taskbar();
}

// The taskbar says when it starts (TaskbarCreated), not when it goes: its process is watched for that.
void Tray::watch_taskbar() {
    unwatch_taskbar();
    HWND bar = FindWindowW(L"Shell_TrayWnd", nullptr);
    DWORD pid = 0;
    if (!bar || !GetWindowThreadProcessId(bar, &pid) || !pid) return;
    taskbar_ = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!taskbar_) return;
    if (!RegisterWaitForSingleObject(&taskbar_wait_, taskbar_, &Tray::taskbar_ended, window_, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
        taskbar_wait_ = nullptr;
        unwatch_taskbar();
    }
}

void Tray::unwatch_taskbar() {
    // INVALID_HANDLE_VALUE: returns once a callback under way has finished, so none runs after this.
    if (taskbar_wait_) UnregisterWaitEx(taskbar_wait_, INVALID_HANDLE_VALUE);
    taskbar_wait_ = nullptr;
    if (taskbar_) CloseHandle(taskbar_);
    taskbar_ = nullptr;
}

// On a thread of the system's pool: the UI thread hears it through the window's queue.
void CALLBACK Tray::taskbar_ended(void* window, BOOLEAN) {
    PostMessageW(static_cast<HWND>(window), taskbar_gone_message, 0, 0);
}

void Tray::set_tooltip(std::string text) {
    tooltip_ = to_wide(text);
    if (!added_) return;
    NOTIFYICONDATAW d = data(NIF_TIP | NIF_SHOWTIP);
    Shell_NotifyIconW(NIM_MODIFY, &d);
}

LRESULT CALLBACK Tray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && self->window_ == window) return self->handle(message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Tray::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == callback_message) {
        // Version 4: the event in the low word of lParam, the icon's id in its high word, the pointer (the
        // anchor for the keyboard) in wParam.
        if (HIWORD(lparam) == icon_id) notified(LOWORD(lparam), GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
        return 0;
    }
    if (message == taskbar_gone_message) {
        unwatch_taskbar();
        if (added_) {
            added_ = false;
            guarded("the tray host's loss", [&] { behaviour_.on_host_lost(); });
        }
        return 0;
    }
    if (taskbar_created_ && message == taskbar_created_) {
        // Explorer started again and shows none of the icons it had.
        const bool was = added_;
        add();
        if (was && !added_) guarded("the tray host's loss", [&] { behaviour_.on_host_lost(); });
        return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
}

void Tray::notified(UINT event, int x, int y) {
    using Kind = platform::TrayEvent::Kind;
    using Button = platform::TrayEvent::Button;
    using State = platform::TrayEvent::State;
    auto report = [&](Kind kind, Button button, State state) {
        guarded("a tray event", [&] { behaviour_.on_event(pointer(kind, button, state, x, y)); });
    };
    switch (event) {
        case WM_LBUTTONDOWN:
            return report(Kind::click, Button::left, State::pressed);
        case WM_LBUTTONUP:
            return report(Kind::click, Button::left, State::released);
        case WM_LBUTTONDBLCLK:
            return report(Kind::double_click, Button::left, State::pressed);
        case WM_RBUTTONDOWN:
            return report(Kind::click, Button::right, State::pressed);
        case WM_RBUTTONUP:
            return report(Kind::click, Button::right, State::released);
        case WM_MBUTTONDOWN:
            return report(Kind::click, Button::middle, State::pressed);
        case WM_MBUTTONUP:
            return report(Kind::click, Button::middle, State::released);
        case WM_MOUSEMOVE:
            return report(Kind::move, Button::left, State::released);
        // Enter or the space bar on the focused icon: what a left click does.
        case NIN_KEYSELECT:
            return report(Kind::click, Button::left, State::released);
        case WM_CONTEXTMENU: {
            // The one way to the menu: the right button's release already came as WM_RBUTTONUP, and a menu
            // opened for that as well would open a second one inside the first (as Wine shows). NIN_SELECT,
            // the left click's own notification after WM_LBUTTONUP, is left alone for the same reason.
            bool opens = false;
            guarded("a tray event", [&] {
                opens = behaviour_.opens_menu(pointer(Kind::click, Button::right, State::released, x, y));
            });
            if (opens) show_menu(x, y);
            return;
        }
        default:
            return;
    }
}

void Tray::show_menu(int x, int y) {
    // The menu's own loop goes on delivering the icon's notifications: a second right click while it is
    // open would open another menu inside it.
    if (menu_open_) return;
    menu_open_ = true;
    struct Closed {
        bool& open;
        ~Closed() { open = false; }
    } closed{menu_open_};
    // The menu closes when the user clicks elsewhere only if its owner is the foreground window; the
    // message after it lets the menu's loop see that it ended (a known need of notification-area menus).
    SetForegroundWindow(window_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | align | TPM_BOTTOMALIGN, x, y, 0, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    const auto items = behaviour_.menu();
    if (chosen >= 1 && chosen <= items.size())
        guarded("a tray menu item", [&] { behaviour_.on_menu_item(items[chosen - 1].id); });
}

}  // namespace kiru::win32
