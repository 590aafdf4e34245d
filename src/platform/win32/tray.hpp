#pragma once
// The tray icon and its menu on Windows: one notification-area icon (Shell_NotifyIconW, version 4) owned by
// a hidden top-level window of its own, not a message-only one, because only top-level windows hear the
// taskbar's "TaskbarCreated" after Explorer restarts, when the icon is added again. A left click and the
// context menu go to the program's TrayBehaviour, the menu drawn from its items. The tray is the shell's
// tray host while it lives; present() is true while the icon is added, and turns false, with the behaviour
// told the host is lost, when the taskbar's process ends (Explorer crashed or was ended) until a taskbar says
// it is there again. UI thread only.

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace kiru::win32 {

class Tray final : public platform::TrayHost {
  public:
    // The icon resource the program's .rc gives (its own icon).
    static constexpr UINT program_icon = 1;
    // What an icon that cannot be made of `icon_png` is called, as the GTK tray calls it.
    static constexpr std::string_view damaged_icon = "иконка трея повреждена";

    // Creates the window, the menu and the icon, and becomes the shell's tray host; the user's gestures go
    // to `behaviour`, which must outlive the tray. The icon is the program's icon resource at the small-icon
    // size; a program without one (a test program) has the PNG image `icon_png` instead, and fails with
    // damaged_icon when that is no image either. The icon not being added (no taskbar yet) is no failure:
    // it is added when the taskbar says it is there.
    static Result<std::unique_ptr<Tray>> create(platform::Shell& shell, platform::TrayBehaviour& behaviour,
                                                std::string_view icon_png = {});
    // The same with an icon of the caller's, which the tray takes over (and destroys).
    static Result<std::unique_ptr<Tray>> create_with_icon(platform::Shell& shell,
                                                          platform::TrayBehaviour& behaviour, HICON icon);

    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray() override;

    bool present() const override { return added_; }
    // What the icon says under the pointer ("Kiru" until it is set); cut to the 127 characters the system
    // keeps.
    void set_tooltip(std::string text);

    // The hidden window that owns the icon, and the icon's id: how the system names the icon.
    HWND window() const { return window_; }
    static constexpr UINT icon_id = 1;
    static constexpr UINT callback_message = WM_APP + 1;
    static constexpr UINT taskbar_gone_message = WM_APP + 2;

  private:
    Tray(platform::Shell& shell, platform::TrayBehaviour& behaviour, HICON icon);
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void add();
    void watch_taskbar();
    void unwatch_taskbar();
    static void CALLBACK taskbar_ended(void* window, BOOLEAN timed_out);
    void notified(UINT event, int x, int y);
    void show_menu(int x, int y);
    NOTIFYICONDATAW data(UINT flags) const;

    platform::Shell& shell_;
    platform::TrayBehaviour& behaviour_;
    HICON icon_;
    HWND window_ = nullptr;
    HMENU menu_ = nullptr;
    UINT taskbar_created_ = 0;
    bool added_ = false;
    bool menu_open_ = false;
    HANDLE taskbar_ = nullptr;  // the taskbar's process, while watched
    HANDLE taskbar_wait_ = nullptr;
    std::wstring tooltip_;
};

}  // namespace kiru::win32
