#pragma once
// The page records voice with getUserMedia, which WebKitGTK refuses unless the host answers its permission
// request. Only the microphone is ever granted, to the page's own origin: no camera, no screen. The user is
// asked in a dialog over the window; an "allow" holds for the rest of the run, a "deny" is asked again.
// UI thread only.

#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support/glib/owned.hpp"

namespace kiru::gtk {

class MicrophonePermission {
  public:
    // `ask` false: every request of the page's for the microphone is granted without a question (test
    // builds, which record from WebKit's mock microphone with nobody there to answer).
    explicit MicrophonePermission(bool ask) : ask_(ask) {}
    MicrophonePermission(const MicrophonePermission&) = delete;
    MicrophonePermission& operator=(const MicrophonePermission&) = delete;

    // A permission request of `view`, the host's web view (null once it is gone); the dialog is put over its
    // window. False when it is not one this takes: WebKit's default then denies it.
    bool on_request(WebKitWebView* view, WebKitPermissionRequest* request);

  private:
    void ask(GtkWindow* parent, WebKitPermissionRequest* request);
    void answer(bool allow);

    const bool ask_;
    bool allowed_ = false;
    GtkWidget* dialog_ = nullptr;  // owned by GTK's toplevel list until destroyed
    std::vector<glib::ObjectPtr<WebKitPermissionRequest>> requests_;
};

}  // namespace kiru::gtk
