#include "platform/win32/single_instance.hpp"

#include <cstdio>
#include <exception>

#include "config/settings.hpp"
#include "support/win32/text.hpp"
#include "support/win32/user_sid.hpp"

namespace kiru::win32 {

namespace {

// WM_COPYDATA's tag for a hand-over: anything else sent to the window is not ours and is refused.
constexpr ULONG_PTR hand_over_tag = 0x4b495255;  // "KIRU"
constexpr std::size_t longest_name = 64;
// How long a second start waits for the first to be ready, and then to take the request: bounds for a
// first Kiru that hangs, never reached by one that runs.
constexpr DWORD ready_bound_ms = 10'000;
constexpr DWORD answer_bound_ms = 10'000;

void report(const char* where, const char* what) noexcept {
    std::fprintf(stderr, "kiru: %s: %s\n", where, what);
    std::fflush(stderr);
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        report(where, e.what());
    } catch (...) {
        report(where, "an unknown exception");
    }
}

Error unreachable(std::string_view why) {
    return make_error("cannot reach the running Kiru: " + std::string(why));
}

// The first Kiru's window: one of this class in this session, in a process of this user's other than this.
HWND find_first() {
    for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, SingleInstance::window_class, nullptr); window;
         window = FindWindowExW(HWND_MESSAGE, window, SingleInstance::window_class, nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid != 0 && pid != GetCurrentProcessId() && runs_as_current_user(pid)) return window;
    }
    return nullptr;
}

}  // namespace

SingleInstance::SingleInstance(std::span<const std::string_view> actions, bool unique) : unique_(unique) {
    for (std::string_view name : actions) actions_.emplace_back(name);
}

SingleInstance::~SingleInstance() {
    if (window_) DestroyWindow(window_);
}

Result<SingleInstance::Role> SingleInstance::claim(std::optional<std::string_view> action,
                                                   std::string& refusal) {
    if (!unique_) return Role::first;
    auto sid = current_user_sid();
    if (!sid) {
        refusal = sid.error();
        return Role::alone;
    }
    // Local\: the namespace of this logon session, where the window a second start talks to is. A Kiru of
    // the same user in another session (a remote desktop beside the console) is kept from the chats by the
    // data folder's lock (instance_lock.hpp), as on Linux.
    const std::wstring name = L"Local\\" + to_wide(settings::identifier) + L"-" + *sid;
    mutex_.reset(CreateMutexW(nullptr, TRUE, name.c_str()));
    if (!mutex_) {
        refusal = system_error("cannot create " + to_utf8(name), GetLastError()).text;
        return Role::alone;
    }
    bool owned = GetLastError() != ERROR_ALREADY_EXISTS;
    // Set by the first once its window answers; a second waits on it, or on the mutex when the first ends
    // before it is ready (the mutex is then abandoned, and whoever waits owns it).
    UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, (name + L"-ready").c_str()));
    if (!ready) {
        refusal = system_error("cannot create " + to_utf8(name) + "-ready", GetLastError()).text;
        return Role::alone;
    }
    if (!owned) {
        HANDLE both[] = {ready.get(), mutex_.get()};
        const DWORD waited = WaitForMultipleObjects(2, both, FALSE, ready_bound_ms);
        if (waited == WAIT_OBJECT_0) {
            if (HWND first = find_first()) return hand_over_to(first, action);
            // Ready once, and gone since: the mutex tells whether it still runs.
            const DWORD left = WaitForSingleObject(mutex_.get(), ready_bound_ms);
            if (left != WAIT_OBJECT_0 && left != WAIT_ABANDONED) return unreachable("it has no window");
        } else if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_ABANDONED_0 + 1) {
            return unreachable(waited == WAIT_TIMEOUT ? "it did not get ready" : system_text(GetLastError()));
        }
        owned = true;
    }

    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = &SingleInstance::window_proc;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = window_class;
    if (!RegisterClassExW(&klass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        refusal = system_error("cannot register the instance window", GetLastError()).text;
        return Role::alone;
    }
    window_ = CreateWindowExW(0, window_class, L"Kiru", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (!window_) {
        refusal = system_error("cannot create the instance window", GetLastError()).text;
        return Role::alone;
    }
    SetEvent(ready.get());
    ready_ = std::move(ready);
    return Role::first;
}

Result<SingleInstance::Role> SingleInstance::hand_over_to(HWND first,
                                                          std::optional<std::string_view> action) {
    const std::string name(action.value_or(""));
    if (action && name.empty()) return make_error("the running Kiru has no action " + name);
    // The user started this process, so it may bring a window forward: the first may now do it for it.
    DWORD pid = 0;
    GetWindowThreadProcessId(first, &pid);
    AllowSetForegroundWindow(pid);
    COPYDATASTRUCT data{};
    data.dwData = hand_over_tag;
    data.cbData = static_cast<DWORD>(name.size());
    data.lpData = const_cast<char*>(name.data());
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                             answer_bound_ms, &answer)) {
        const DWORD code = GetLastError();
        return unreachable(code == ERROR_TIMEOUT || code == 0 ? "it did not answer" : system_text(code));
    }
    if (answer != TRUE) return make_error("the running Kiru has no action " + name);
    return Role::forwarded;
}

bool SingleInstance::received(const COPYDATASTRUCT& data) {
    // From any process of this desktop: only the tag and a known name count.
    if (data.dwData != hand_over_tag || data.cbData > longest_name || (data.cbData && !data.lpData))
        return false;
    const std::string name(static_cast<const char*>(data.lpData), data.cbData);
    if (name.empty()) {
        ReplyMessage(TRUE);  // the sender goes; the window comes forward afterwards
        guarded("an activation", [&] {
            if (on_activate_) on_activate_();
        });
        return true;
    }
    for (const std::string& known : actions_) {
        if (known != name) continue;
        ReplyMessage(TRUE);
        guarded("a desktop action", [&] {
            if (on_action_) on_action_(name);
        });
        return true;
    }
    return false;
}

LRESULT CALLBACK SingleInstance::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_COPYDATA) {
        auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        return self && data && self->received(*data) ? TRUE : FALSE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace kiru::win32
