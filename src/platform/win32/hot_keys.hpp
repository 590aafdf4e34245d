#pragma once
// Global shortcuts on Windows: RegisterHotKey on a message-only window of their own, so that the keys reach
// Kiru whichever application has the keyboard (the shared coding pad, the call), and nothing of the shell's
// window or loop is needed beyond a running message loop on this thread. The action runs without taking the
// focus: whatever it shows, it shows unfocused (the shell's show_unfocused). UI thread only.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiru::win32 {

class HotKeys {
  public:
    struct Binding {
        std::string
            accelerator;  // GTK's form, as app/shortcut_actions writes the defaults: "<Control><Alt>k"
        std::function<void()> run;
    };

    // A key as RegisterHotKey takes it: MOD_* flags and a virtual-key code.
    struct Key {
        UINT modifiers = 0;
        UINT virtual_key = 0;
    };
    // The accelerator's key; nothing for one that names no key or none Windows has a code for.
    static std::optional<Key> parse(std::string_view accelerator);

    HotKeys() = default;
    ~HotKeys();
    HotKeys(const HotKeys&) = delete;
    HotKeys& operator=(const HotKeys&) = delete;

    // Registers each binding's key. Returns, one text each, the bindings that could not be had (another
    // program holds the key, or the accelerator names none); the others work. A held key fires once.
    std::vector<std::string> grab(std::vector<Binding> bindings);

  private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND window_ = nullptr;
    std::vector<std::function<void()>> registered_;  // by hot key id - 1
};

}  // namespace kiru::win32
