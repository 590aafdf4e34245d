#pragma once
// Owning pointers for GLib and GObject handles, so no unref is ever written by hand. GLib alone: the gateway,
// the portal backend and the GTK shell share them.

#include <glib-object.h>

#include <memory>

#include "base/handle.hpp"

namespace kiru::glib {

template <class T>
using ObjectPtr = Handle<T, g_object_unref>;

// Takes over a reference the caller already owns.
template <class T>
ObjectPtr<T> adopt(T* p) {
    return ObjectPtr<T>(p);
}

// Adds a reference of its own.
template <class T>
ObjectPtr<T> retain(T* p) {
    if (p) g_object_ref(p);
    return ObjectPtr<T>(p);
}

using CharPtr = Handle<char, g_free>;
using ErrorPtr = Handle<GError, g_error_free>;
using BytesPtr = Handle<GBytes, g_bytes_unref>;
using VariantPtr = Handle<GVariant, g_variant_unref>;
using MainContextPtr = Handle<GMainContext, g_main_context_unref>;
using SourcePtr = Handle<GSource, g_source_unref>;
using HashTablePtr = Handle<GHashTable, g_hash_table_unref>;
using MainLoopPtr = Handle<GMainLoop, g_main_loop_unref>;
// A NULL-terminated array of strings, as g_key_file_get_groups and g_strsplit give.
using StrvPtr = Handle<char*, g_strfreev>;

inline BytesPtr adopt_bytes(GBytes* b) {
    return BytesPtr(b);
}

// A C++ object handed to C code as its user data. `box` puts it on the heap and gives it up; it comes back to
// one owner: GLib, which frees it through `unbox<T>` given as the destroy notify, or the one callback that
// receives it last, which takes it back with `reclaim<T>`. An object that must not move (callbacks point at
// it) is made in place and boxed from its unique_ptr.
template <class T>
T* box(std::unique_ptr<T> object) {
    return object.release();
}

template <class T>
T* box(T value) {
    return box(std::make_unique<T>(std::move(value)));
}

template <class T>
std::unique_ptr<T> reclaim(gpointer boxed) {
    return std::unique_ptr<T>(static_cast<T*>(boxed));
}

template <class T>
void unbox(gpointer boxed) noexcept {
    reclaim<T>(boxed);
}

// Bytes that keep `data` (a std::string, a std::vector of bytes) instead of copying it.
template <class Container>
BytesPtr bytes_holding(Container data) {
    Container* owned = box(std::move(data));
    return BytesPtr(g_bytes_new_with_free_func(owned->data(), owned->size() * sizeof(*owned->data()),
                                               unbox<Container>, owned));
}

}  // namespace kiru::glib
