#pragma once
// Owning pointers for GLib and GObject handles, so no unref is ever written by hand.

#include <memory>

#include <glib-object.h>

namespace kiru::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns.
template <class T>
GObjectPtr<T> adopt(T* p) {
    return GObjectPtr<T>(p);
}

// Adds a reference of its own.
template <class T>
GObjectPtr<T> retain(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr<T>(p);
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
inline GBytesPtr adopt_bytes(GBytes* b) {
    return GBytesPtr(b);
}

}  // namespace kiru::gtk
