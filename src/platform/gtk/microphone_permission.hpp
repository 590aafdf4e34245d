#pragma once
// The page records voice with getUserMedia, which WebKitGTK refuses unless the host answers its permission
// request. Only the microphone is ever granted, to the page's own origin: no camera, no screen. The user is
// asked in a dialog over the window, once: the answer is kept in the data folder for later runs
// (platform/microphone_choice.hpp). A recording started while another program has the keyboard (a global
// shortcut, the tray) shows the question above it without taking the keyboard away. UI thread only.

#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/microphone_choice.hpp"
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
    void ask(GtkWindow* parent, WebKitPermissionRequest* request, bool focus);
    // `kept`: the user's own answer, to keep for later runs; false for a dialog gone unanswered.
    void answer(bool allow, bool kept);
    platform::MicrophoneAnswer kept_answer();
    void keep(platform::MicrophoneAnswer answer);

    const bool ask_;
    bool allowed_ = false;
    std::optional<platform::MicrophoneAnswer> kept_;  // read at the first request
    GtkWidget* dialog_ = nullptr;                     // owned by GTK's toplevel list until destroyed
    std::vector<glib::ObjectPtr<WebKitPermissionRequest>> requests_;
};

}  // namespace kiru::gtk
