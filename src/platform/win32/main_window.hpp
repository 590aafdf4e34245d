#pragma once
// The window `main`: frameless, above the others, without a taskbar button, 340 × 460 device-independent
// pixels centred on the primary monitor's work area at start, never smaller than 280 × 320, resizable from a
// thin border the web view leaves free, moved by the page's drag areas; per-monitor DPI aware (its sizes are
// in device-independent pixels and follow the monitor it is on). And the platform::Window operations on it.
// UI thread only.

#include <windows.h>

#include <functional>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/win32/web_view.hpp"
#include "platform/window_drag.hpp"

namespace kiru::win32 {

// The border that resizes the window and the corners' reach along it, in device-independent pixels: as the
// page's own resize zones are on Linux.
inline constexpr int resize_border = 5;
inline constexpr int resize_corner = 14;

// What a point of the client area is, as WM_NCHITTEST answers: an edge or corner within `border` of the
// sides (corners reach `corner` along them), else the client. In the client's pixels.
LRESULT hit_test(SIZE client, POINT point, int border, int corner);

// Holds a new place `pos` of the window now at `now` to the least size, the edge that does not move staying
// where it is.
void hold_least(WINDOWPOS& pos, const RECT& now, SIZE least);

// The window's rectangle at start: `size` centred on the work area.
RECT centred(const RECT& work_area, SIZE size);

class MainWindow final : public platform::Window {
  public:
    // `destroyed` runs once the window is gone (Alt+F4 and the like): the application ends.
    MainWindow(HINSTANCE instance, WebView& web_view, std::function<void()> destroyed)
        : instance_(instance), web_view_(web_view), destroyed_(std::move(destroyed)) {}
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the window, not shown yet, in its place.
    Status create();
    // Shows it for the first time, with the keyboard.
    void present();
    void destroy();
    HWND hwnd() const { return hwnd_; }
    UINT dpi() const;

    // The page's drag areas, and its press in one: the window's move starts when the pointer is in a drag
    // area (by the host's own reading of it) with the button still held.
    void on_regions(std::string_view message);
    void on_move_press();

    // platform::Window
    Result<bool> is_visible() override;
    Status show() override;
    Status show_unfocused() override;
    Status hide() override;
    Status set_keep_above(bool on) override;
    Status focus() override;

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void layout();
    void load_icons();
    void start_move();
    int scaled(int dips) const;

    HINSTANCE instance_;
    WebView& web_view_;
    std::function<void()> destroyed_;
    HWND hwnd_ = nullptr;
    HBRUSH background_ = nullptr;
    HICON big_icon_ = nullptr;
    HICON small_icon_ = nullptr;
    platform::DragRegions regions_;
};

}  // namespace kiru::win32
