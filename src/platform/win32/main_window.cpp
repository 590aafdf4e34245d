/*
 * Runs the frameless main window and keeps the web view inside it in step with its size, position,
 * visibility and focus. create() passes the object to CreateWindowExW; window_proc ties the two
 * together at WM_NCCREATE and sends later messages to handle(). The public operations mostly just
 * ask the system for a change, and the resulting messages update the view. hwnd_ is the shared
 * state: it is set while the window exists, and the platform::Window operations return an error
 * without it. On the way out WM_DESTROY closes the view, then WM_NCDESTROY clears hwnd_ and runs
 * the destroyed_ callback.
 */
#include "platform/win32/main_window.hpp"

#include <windowsx.h>

#include <algorithm>

#include "config/settings.hpp"
#include "platform/win32/guarded.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

constexpr wchar_t window_class[] = L"Kiru";
// Posted by on_move_press() to this window itself; the WM_APP range keeps it clear of the system's
// messages.
constexpr UINT move_message = WM_APP + 10;
// The page's background, under the border the web view leaves free.
constexpr COLORREF background_color = RGB(0x0f, 0x1f, 0x35);
// The build's resource script puts the icon here.
constexpr int icon_resource = 1;

// MulDiv rounds to the nearest pixel: 5 DIPs are 5 pixels at 96 DPI, 6 at 120 and 8 at 144.
int scale(int dips, UINT dpi) {
    return MulDiv(dips, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

}  // namespace

// Corners are tried before edges, since a corner point lies on an edge too. In a client of 400 by
// 300 with border 5 and corner 14, (3, 10) is top left, (3, 100) is left and (10, 10) is client:
// the corner's reach counts only along the border. A point outside gives HTNOWHERE, which leaves
// the answer to the caller.
LRESULT hit_test(SIZE client, POINT p, int border, int corner) {
    if (p.x < 0 || p.y < 0 || p.x >= client.cx || p.y >= client.cy) return HTNOWHERE;
    const bool left = p.x < border, right = p.x >= client.cx - border;
    const bool top = p.y < border, bottom = p.y >= client.cy - border;
    if (!left && !right && !top && !bottom) return HTCLIENT;
    const bool near_left = p.x < corner, near_right = p.x >= client.cx - corner;
    const bool near_top = p.y < corner, near_bottom = p.y >= client.cy - corner;
    if ((top && near_left) || (left && near_top)) return HTTOPLEFT;
    if ((top && near_right) || (right && near_top)) return HTTOPRIGHT;
    if ((bottom && near_left) || (left && near_bottom)) return HTBOTTOMLEFT;
    if ((bottom && near_right) || (right && near_bottom)) return HTBOTTOMRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    return left ? HTLEFT : HTRIGHT;
}

// The caller must have ruled out SWP_NOSIZE, because cx and cy mean nothing with it. Say the
// window spans 100 to 500, the least width is 280 and the left edge is dragged to 300: x = 300 and
// cx = 200 still end at 500, so x becomes 220 and cx 280. Dragged from the right, x equals
// now.left and is left alone. Height works the same way.
void hold_least(WINDOWPOS& pos, const RECT& now, SIZE least) {
    const bool moves = !(pos.flags & SWP_NOMOVE);
    if (pos.cx < least.cx) {
        // Narrowed from the left: the right edge stays where it was.
        if (moves && pos.x != now.left && pos.x + pos.cx == now.right) pos.x = now.right - least.cx;
        pos.cx = least.cx;
    }
    if (pos.cy < least.cy) {
        if (moves && pos.y != now.top && pos.y + pos.cy == now.bottom) pos.y = now.bottom - least.cy;
        pos.cy = least.cy;
    }
}

// On a work area from 0 to 1920, a width of 340 starts at 790. A size larger than the work area
// hangs over both sides equally.
RECT centred(const RECT& work, SIZE size) {
    const LONG x = work.left + ((work.right - work.left) - size.cx) / 2;
    const LONG y = work.top + ((work.bottom - work.top) - size.cy) / 2;
    return {x, y, x + size.cx, y + size.cy};
}

// The window goes first because it still uses the brush and the icons. Destroying it here runs
// destroyed_ as well, so whatever that callback uses must outlive this object.
MainWindow::~MainWindow() {
    destroy();
    if (background_) DeleteObject(background_);
    if (big_icon_) DestroyIcon(big_icon_);
    if (small_icon_) DestroyIcon(small_icon_);
}

Status MainWindow::create() {
    if (hwnd_) return make_error("the window already exists");
    background_ = CreateSolidBrush(background_color);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &MainWindow::window_proc;
    wc.hInstance = instance_;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background_;
    wc.lpszClassName = window_class;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return system_error("cannot register the window's class", GetLastError());

    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // If the monitor cannot be asked, the system's primary work area serves instead.
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor))
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &monitor.rcWork, 0);
    // Made on the primary monitor first, so that its DPI gives the size.
    const std::wstring title = to_wide(settings::window_title);
    // WS_THICKFRAME lets the system resize the window from the edges WM_NCHITTEST reports, though
    // no frame is drawn, and WS_EX_TOOLWINDOW keeps it off the taskbar. The size is zero until the
    // DPI is known. Messages arrive before this call returns, so handle() already runs during it.
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, window_class, title.c_str(),
                                WS_POPUP | WS_THICKFRAME, monitor.rcWork.left, monitor.rcWork.top, 0, 0,
                                nullptr, nullptr, instance_, this);
    if (!hwnd) return system_error("cannot create the window", GetLastError());
    // dpi() reads hwnd_, which WM_NCCREATE has set by now.
    const UINT window_dpi = dpi();
    const RECT place = centred(monitor.rcWork, SIZE{scale(settings::window_width, window_dpi),
                                                    scale(settings::window_height, window_dpi)});
    // SWP_FRAMECHANGED makes the system send WM_NCCALCSIZE again, this time in the form handle()
    // answers to remove the frame.
    SetWindowPos(hwnd, HWND_TOPMOST, place.left, place.top, place.right - place.left,
                 place.bottom - place.top, SWP_NOACTIVATE | SWP_FRAMECHANGED);
    load_icons();
    layout();
    return Status::success();
}

void MainWindow::present() {
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    web_view_.focus();
}

// DestroyWindow sends its messages before it returns, so hwnd_ is null afterwards and a second
// call does nothing.
void MainWindow::destroy() {
    if (hwnd_) DestroyWindow(hwnd_);
}

// Never zero: without a window, or when the system gives no answer, it is 96, so callers may
// divide by it or scale with it.
UINT MainWindow::dpi() const {
    UINT value = hwnd_ ? GetDpiForWindow(hwnd_) : 0;
    return value ? value : USER_DEFAULT_SCREEN_DPI;
}

int MainWindow::scaled(int dips) const {
    return scale(dips, dpi());
}

// Runs at creation and again after each DPI change, as the icon sizes depend on it. The icons are
// loaded unshared and belong to this object.
void MainWindow::load_icons() {
    const UINT window_dpi = dpi();
    auto load = [&](int metric) {
        const int size = GetSystemMetricsForDpi(metric, window_dpi);
        return static_cast<HICON>(
            LoadImageW(instance_, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    };
    HICON big = load(SM_CXICON);
    HICON small = load(SM_CXSMICON);
    // A program without the resource (a test build) keeps the system's.
    if (big) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    // The window gets the new icon before the old one is destroyed, so it never holds a dead
    // handle.
    if (small) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big) {
        if (big_icon_) DestroyIcon(big_icon_);
        big_icon_ = big;
    }
    if (small) {
        if (small_icon_) DestroyIcon(small_icon_);
        small_icon_ = small;
    }
}

// The view is inset by the resize border so that the pointer there reaches this window and not the
// view. At 96 DPI a client of 340 by 460 gives a view from (5, 5) to (335, 455). A client narrower
// than two borders, as during creation, gives an empty view instead of an inverted one.
void MainWindow::layout() {
    RECT client{};
    GetClientRect(hwnd_, &client);
    const int border = scaled(resize_border);
    RECT view{client.left + border, client.top + border, client.right - border, client.bottom - border};
    if (view.right < view.left) view.right = view.left;
    if (view.bottom < view.top) view.bottom = view.top;
    web_view_.set_bounds(view);
}

void MainWindow::on_regions(std::string_view message) {
    if (auto updated = regions_.update(message); !updated)
        report_escaped("the page's drag areas", updated.error().c_str());
}

void MainWindow::on_move_press() {
    // Out of the web message's handler: the move is a modal loop of its own.
    if (hwnd_) PostMessageW(hwnd_, move_message, 0, 0);
}

// Runs from the posted message, some time after the press, so it checks everything again.
// GetAsyncKeyState reads the physical buttons, hence the swap. If the button is already up, a move
// begun now would have no release to end it.
void MainWindow::start_move() {
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if (!(GetAsyncKeyState(button) & 0x8000)) return;
    POINT screen{};
    if (!GetCursorPos(&screen)) return;
    POINT client = screen;
    ScreenToClient(hwnd_, &client);
    // The page's coordinates: the view's own pixels over its scale and zoom.
    const int border = scaled(resize_border);
    // At 144 DPI and zoom 1 this is 1.5 and the border is 8 pixels, so client x = 158 is page x =
    // (158 - 8) / 1.5 = 100.
    const double css = static_cast<double>(dpi()) / USER_DEFAULT_SCREEN_DPI * web_view_.zoom();
    if (!regions_.contains((client.x - border) / css, (client.y - border) / css)) return;
    // Frees any mouse capture this thread holds, so that the move loop can take the mouse. The
    // faked press on a caption then reaches DefWindowProcW, which runs that loop; SendMessageW
    // returns only when the move is over, and window_proc is entered again meanwhile.
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(screen.x, screen.y));
}

// Tells whether the window is shown, not whether it can be seen: one covered by others still
// counts.
Result<bool> MainWindow::is_visible() {
    if (!hwnd_) return make_error("the window is gone");
    return IsWindowVisible(hwnd_) != FALSE;
}

Status MainWindow::show() {
    if (!hwnd_) return make_error("the window is gone");
    // ShowWindow returns the earlier visibility, not success, so there is nothing to check.
    ShowWindow(hwnd_, SW_SHOW);
    return Status::success();
}

Status MainWindow::show_unfocused() {
    if (!hwnd_) return make_error("the window is gone");
    // Above the others without taking the keyboard from the program in use.
    ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    // Puts the window among the topmost ones whatever set_keep_above() chose last.
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return Status::success();
}

Status MainWindow::hide() {
    if (!hwnd_) return make_error("the window is gone");
    ShowWindow(hwnd_, SW_HIDE);
    return Status::success();
}

Status MainWindow::set_keep_above(bool on) {
    if (!hwnd_) return make_error("the window is gone");
    if (!SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                      SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE))
        return system_error("cannot change the window's place", GetLastError());
    return Status::success();
}

Status MainWindow::focus() {
    if (!hwnd_) return make_error("the window is gone");
    if (!IsWindowVisible(hwnd_)) ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    // A window that was already active gets no new WM_ACTIVATE, so the view is given the keyboard
    // here directly.
    web_view_.focus();
    return Status::success();
}

LRESULT CALLBACK MainWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages come before WM_NCCREATE, when no object is known yet; they get the default
    // treatment.
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    return guarded("the window", LRESULT(0), [&] {
        // Handled here because handle() relies on hwnd_, which is cleared now. The callback comes
        // last, when the window is already gone for anyone who asks.
        if (message == WM_NCDESTROY) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            self->hwnd_ = nullptr;
            LRESULT r = DefWindowProcW(hwnd, message, wparam, lparam);
            if (self->destroyed_) self->destroyed_();
            return r;
        }
        return self->handle(message, wparam, lparam);
    });
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_NCCALCSIZE:
            // No frame: the whole window is the client; the border that resizes it is ours (WM_NCHITTEST).
            if (wparam) return 0;
            break;
        case WM_NCHITTEST: {
            // The coordinates are signed: a monitor left of or above the primary one has negative
            // positions, which LOWORD and HIWORD would turn into large positive ones.
            POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            ScreenToClient(hwnd_, &p);
            RECT client{};
            GetClientRect(hwnd_, &client);
            LRESULT hit =
                hit_test(SIZE{client.right, client.bottom}, p, scaled(resize_border), scaled(resize_corner));
            return hit == HTNOWHERE ? DefWindowProcW(hwnd_, message, wparam, lparam) : hit;
        }
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize.x = scaled(settings::window_min_width);
            info->ptMinTrackSize.y = scaled(settings::window_min_height);
            return 0;
        }
        case WM_WINDOWPOSCHANGING: {
            // The system's own sizing keeps to WM_GETMINMAXINFO; a size another party sets (a window
            // manager's resize under Wine, a program's SetWindowPos) is held to it here, the edge that did
            // not move staying put.
            auto* pos = reinterpret_cast<WINDOWPOS*>(lparam);
            if (pos->flags & SWP_NOSIZE) break;
            RECT now{};
            GetWindowRect(hwnd_, &now);
            hold_least(*pos, now,
                       SIZE{scaled(settings::window_min_width), scaled(settings::window_min_height)});
            break;
        }
        case WM_DPICHANGED: {
            // The monitor's scale changed, or the window moved to another monitor: the same size in DIPs.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            load_icons();
            // Called even though a new size brings WM_SIZE: the border's width in pixels follows
            // the DPI also when the window's size stays the same.
            layout();
            return 0;
        }
        // DefWindowProcW sends WM_SIZE and WM_MOVE while handling WM_WINDOWPOSCHANGED, so that
        // message has to keep reaching it.
        case WM_SIZE:
            layout();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            web_view_.parent_moved();
            break;
        case WM_SHOWWINDOW:
            // show(), hide() and the others do not tell the view themselves; it learns of the
            // change here, whoever caused it.
            web_view_.set_visible(wparam != FALSE);
            break;
        case WM_ACTIVATE:
            // Only the low word is the activation state; the high word tells whether the window is
            // minimized.
            if (LOWORD(wparam) != WA_INACTIVE) web_view_.focus();
            break;
        case move_message:
            start_move();
            return 0;
        case WM_DESTROY:
            // The view goes before the window it lives in.
            web_view_.close();
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace kiru::win32
