#pragma once
// Owning pointers for GLib and GObject handles, so no unref is ever written by hand. GLib alone: the gateway,
// the portal backend and the GTK shell share them.

#include <glib-object.h>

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

inline BytesPtr adopt_bytes(GBytes* b) {
    return BytesPtr(b);
}

}  // namespace kiru::glib
