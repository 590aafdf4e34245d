/*
 * Turns accelerator strings into system-wide hot keys and runs an action when one is pressed.
 * grab() makes a hidden message-only window on first use, parses each accelerator and registers it
 * on that window. The press comes back as WM_HOTKEY to window_proc, which looks the action up by
 * its id. The id ties it all together: it is the action's place in registered_ plus one, so that
 * list only grows while the object lives. The destructor gives back the same ids, then destroys
 * the window.
 */
#include "platform/win32/hot_keys.hpp"

#include <cstdio>
#include <exception>

#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

constexpr const wchar_t* window_class = L"com.kiru.desktop.hotkeys";

// Compares without regard to case for ASCII letters only, so the result does not depend on the
// locale.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// GTK's modifier names, as gtk_accelerator_parse reads them (case aside).
std::optional<UINT> modifier_named(std::string_view name) {
    struct Row {
        std::string_view name;
        UINT flag;
    };
    // Several spellings share one flag, so "<Primary>" and "<Ctrl>" ask for the same key.
    static constexpr Row rows[] = {{"control", MOD_CONTROL}, {"ctrl", MOD_CONTROL}, {"ctl", MOD_CONTROL},
                                   {"primary", MOD_CONTROL}, {"alt", MOD_ALT},      {"mod1", MOD_ALT},
                                   {"shift", MOD_SHIFT},     {"shft", MOD_SHIFT},   {"super", MOD_WIN},
                                   {"mod4", MOD_WIN},        {"meta", MOD_WIN}};
    for (const Row& row : rows) {
        if (same_name(row.name, name)) return row.flag;
    }
    return std::nullopt;
}

// The key's name as GDK writes it: a letter or a digit, or one of the named keys below.
std::optional<UINT> key_named(std::string_view name) {
    if (name.size() == 1) {
        const char c = name[0];
        // Windows' virtual-key codes for letters and digits are their upper-case ASCII values, so
        // 'k' and 'K' both give 0x4B. Shift has to be asked for as a modifier.
        if (c >= 'a' && c <= 'z') return static_cast<UINT>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<UINT>(c);
        return std::nullopt;
    }
    struct Row {
        std::string_view name;
        UINT key;
    };
    static constexpr Row rows[] = {{"Return", VK_RETURN}, {"KP_Enter", VK_RETURN}, {"space", VK_SPACE},
                                   {"Tab", VK_TAB},       {"Escape", VK_ESCAPE},   {"BackSpace", VK_BACK},
                                   {"Delete", VK_DELETE}, {"Insert", VK_INSERT},   {"Home", VK_HOME},
                                   {"End", VK_END},       {"Page_Up", VK_PRIOR},   {"Page_Down", VK_NEXT},
                                   {"Left", VK_LEFT},     {"Right", VK_RIGHT},     {"Up", VK_UP},
                                   {"Down", VK_DOWN},     {"Print", VK_SNAPSHOT}};
    for (const Row& row : rows) {
        // Unlike the modifiers, key names must match in case: "Tab" is found, "tab" is not.
        if (row.name == name) return row.key;
    }
    // F1 to F24 have consecutive codes: "F12" gives n = 12 and so VK_F1 + 11. "F0" and "F25" fall
    // through to nothing, as does a lone "F", which the single-character case has already taken as
    // the letter.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int n = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return static_cast<UINT>(VK_F1 + n - 1);
    }
    return std::nullopt;
}

// Called from the window procedure, whose caller is the system, so no exception may leave it. An
// empty action is skipped.
void run_guarded(const std::function<void()>& run) noexcept {
    try {
        if (run) run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiru: a global shortcut: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kiru: a global shortcut: an unknown exception\n");
    }
}

}  // namespace

// Takes "<...>" groups off the front, then reads what is left as the key: "<Control><Alt>k" gives
// MOD_CONTROL | MOD_ALT and 0x4B. An unclosed "<", an unknown modifier or a missing key gives
// nothing; a modifier named twice counts once.
std::optional<HotKeys::Key> HotKeys::parse(std::string_view accelerator) {
    Key key;
    std::string_view rest = accelerator;
    while (rest.starts_with('<')) {
        const std::size_t end = rest.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        auto flag = modifier_named(rest.substr(1, end - 1));
        if (!flag) return std::nullopt;
        key.modifiers |= *flag;
        rest.remove_prefix(end + 1);
    }
    auto code = key_named(rest);
    if (!code) return std::nullopt;
    key.virtual_key = *code;
    return key;
}

HotKeys::~HotKeys() {
    if (!window_) return;
    // Only keys that were really registered have an entry, so ids 1 to size() are exactly the ones
    // to give back, and this needs the window still alive.
    for (std::size_t i = 0; i < registered_.size(); ++i) {
        UnregisterHotKey(window_, static_cast<int>(i + 1));
    }
    DestroyWindow(window_);
}

std::vector<std::string> HotKeys::grab(std::vector<Binding> bindings) {
    std::vector<std::string> refused;
    if (!window_) {
        WNDCLASSEXW klass{};
        klass.cbSize = sizeof klass;
        klass.lpfnWndProc = &HotKeys::window_proc;
        klass.hInstance = GetModuleHandleW(nullptr);
        klass.lpszClassName = window_class;
        // The class belongs to the process, not to this object, so finding it already registered
        // is no failure. Without a class or a window no key can be had, and every binding is
        // returned with the same reason.
        if (!RegisterClassExW(&klass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            const std::string why = system_text(GetLastError());
            for (const Binding& b : bindings) refused.push_back(b.accelerator + ": " + why);
            return refused;
        }
        // The window keeps this object's address for window_proc, one reason the class cannot be
        // copied.
        window_ = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), this);
        if (!window_) {
            const std::string why = system_text(GetLastError());
            for (const Binding& b : bindings) refused.push_back(b.accelerator + ": " + why);
            return refused;
        }
    }
    for (Binding& b : bindings) {
        auto key = parse(b.accelerator);
        if (!key) {
            refused.push_back(b.accelerator + ": no such key on this keyboard");
            continue;
        }
        // Ids count from 1; a held key repeats its presses, and MOD_NOREPEAT makes that one action.
        const int id = static_cast<int>(registered_.size() + 1);
        if (!RegisterHotKey(window_, id, key->modifiers | MOD_NOREPEAT, key->virtual_key)) {
            const DWORD code = GetLastError();
            refused.push_back(b.accelerator + ": " +
                              (code == ERROR_HOTKEY_ALREADY_REGISTERED
                                   ? std::string("another program holds this key")
                                   : system_text(code)));
            continue;
        }
        // Added only after the system accepted the key, so a refused binding leaves no gap and its
        // id goes to the next one: if the second of three is refused, the third gets id 2.
        registered_.push_back(std::move(b.run));
    }
    return refused;
}

LRESULT CALLBACK HotKeys::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Stores the object's address before any hot key can arrive. The message still goes on to
    // DefWindowProcW, whose answer lets the creation continue.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_HOTKEY) {
        auto* self = reinterpret_cast<HotKeys*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const WPARAM id = wparam;
        // The system's own hot keys come with negative ids, which are huge as a WPARAM; the range
        // check drops them.
        if (self && id >= 1 && id <= self->registered_.size()) run_guarded(self->registered_[id - 1]);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace kiru::win32
