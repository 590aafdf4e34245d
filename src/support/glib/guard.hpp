#pragma once
// GLib, GIO, libsoup and WebKit call us through C frames: an exception unwinding into them ends the process
// through std::terminate. Every callback body runs inside guarded(), which stops the exception there and says
// so on stderr, under the program's name; a callback that serves a caller catches earlier, where it can still
// answer the caller.

#include <exception>
#include <utility>

#include <glib.h>

namespace kiru::glib {

inline void report_escaped(const char* where, const char* what) noexcept {
    const char* program = g_get_prgname();
    g_printerr("%s: %s: %s\n", program ? program : "kiru", where, what);
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_escaped(where, e.what());
    } catch (...) {
        report_escaped(where, "an unknown exception");
    }
}

// The same for a callback that returns a value to its C caller; `fallback` when the body threw.
template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_escaped(where, e.what());
    } catch (...) {
        report_escaped(where, "an unknown exception");
    }
    return fallback;
}

}  // namespace kiru::glib
