#pragma once
// Owning pointers for the GTK and WebKit handles that are not GObjects (those take glib::ObjectPtr), and the
// one way this backend hands a C++ object to a C callback as its user data.

#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/handle.hpp"

namespace kiru::gtk {

using EventPtr = Handle<GdkEvent, gdk_event_free>;
using ScriptMessageReplyPtr = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfoPtr = Handle<WebKitApplicationInfo, webkit_application_info_unref>;

// A copy of `value` on the heap, for a C call that takes user data with a destroy notify: pass
// unbox<T> as that notify, the one place the copy is deleted.
template <class T>
gpointer box(T value) {
    return new T(std::move(value));
}

template <class T>
void unbox(gpointer boxed) noexcept {
    delete static_cast<T*>(boxed);
}

}  // namespace kiru::gtk
