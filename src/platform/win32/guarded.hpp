#pragma once
// The system and the WebView2 runtime call us through frames that are not C++: an exception unwinding into
// them ends the process. Every callback body runs inside guarded(), which stops the exception there and says
// so on stderr; a callback that serves a caller catches earlier, where it can still answer the caller.

#include <cstdio>
#include <exception>
#include <utility>

namespace kiru::win32 {

inline void report_escaped(const char* where, const char* what) noexcept {
    std::fprintf(stderr, "kiru: %s: %s\n", where, what);
    std::fflush(stderr);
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

// The same for a callback that returns a value to its caller; `fallback` when the body threw.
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

}  // namespace kiru::win32
