#pragma once
// One Kiru per user session on Windows: a mutex named in the session's own namespace after the user's SID,
// held by the first Kiru for as long as it runs. Two instances would each hold the whole chat list and each
// save would replace the other's chats. A second start (`kiru --shot`) hands its action, or its wish to see
// the window, to the first through WM_COPYDATA to the first's message-only window, and ends.
//
// Why a window and not a named pipe: the window's messages arrive on the first one's UI thread with no
// thread of ours to serve a pipe and post back, and the second start, which the user just launched and so
// may bring a window forward, can pass that right to the first (AllowSetForegroundWindow) before it asks.
// Message-only windows are found only within the session's own desktop; the window's process must also run
// as this user, or it is not ours to talk to. Another session of the same user is kept from the chats by the
// data folder's lock (instance_lock.hpp). UI thread only.

#include <windows.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "support/win32/handle.hpp"

namespace kiru::win32 {

class SingleInstance {
  public:
    enum class Role {
        first,      // this process is Kiru: it runs, and takes the actions from others
        forwarded,  // another Kiru of this user's session holds the mutex and took the request: this one ends
        alone,      // the mutex or the window could not be made: this one runs, and nothing reaches it
    };

    // `actions`: the names a second start may hand over. `unique` false claims nothing (test builds that
    // start several in a row) and is always the first.
    SingleInstance(std::span<const std::string_view> actions, bool unique);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the session's mutex. When another Kiru of this user holds it, `action` (or, without one, an
    // activation: "show yourself") goes to it, answered within a few seconds; an error when it could not be
    // delivered or the running Kiru has no such action. `refusal` gets the reason when the role is `alone`.
    Result<Role> claim(std::optional<std::string_view> action, std::string& refusal);

    // The first one's handlers, run on the UI thread by its message loop: an action by name, and an
    // activation (a plain second start).
    void on_action(std::function<void(std::string_view)> handler) { on_action_ = std::move(handler); }
    void on_activate(std::function<void()> handler) { on_activate_ = std::move(handler); }

    // The class of the message-only window the first Kiru answers on.
    static constexpr const wchar_t* window_class = L"com.kiru.desktop.instance";

  private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    bool received(const COPYDATASTRUCT& data);
    Result<Role> hand_over_to(HWND first, std::optional<std::string_view> action);

    std::vector<std::string> actions_;
    bool unique_;
    UniqueHandle mutex_;
    UniqueHandle ready_;
    HWND window_ = nullptr;
    std::function<void(std::string_view)> on_action_;
    std::function<void()> on_activate_;
};

}  // namespace kiru::win32
