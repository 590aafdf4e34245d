#pragma once
// GLib and WebKit call us through C frames: an exception unwinding into them ends the process through
// std::terminate. Every callback body runs inside guarded(), which stops the exception there and says so on
// stderr; a callback that serves a page call catches earlier, where it can still reject the call.

#include <exception>
#include <utility>

#include <glib.h>

namespace kiru::gtk {

template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        g_printerr("kiru: %s: %s\n", where, e.what());
    } catch (...) {
        g_printerr("kiru: %s: an unknown exception\n", where);
    }
}

// The same for a callback that returns a value to its C caller; `fallback` when the body threw.
template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        g_printerr("kiru: %s: %s\n", where, e.what());
    } catch (...) {
        g_printerr("kiru: %s: an unknown exception\n", where);
    }
    return fallback;
}

}  // namespace kiru::gtk
