#pragma once
// Owning pointers for the GTK and WebKit handles that are not GObjects (those take glib::ObjectPtr).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/handle.hpp"

namespace kiru::gtk {

using EventPtr = Handle<GdkEvent, gdk_event_free>;
using ScriptMessageReplyPtr = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfoPtr = Handle<WebKitApplicationInfo, webkit_application_info_unref>;

}  // namespace kiru::gtk
