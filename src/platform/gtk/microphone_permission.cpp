/*
 * Settles the page's requests for the microphone: on_request refuses, grants at once, or passes a
 * request to ask, which holds it and puts up one dialog for however many are waiting. The dialog's
 * response, or its destruction, leads to answer, which gives the same reply to all held requests.
 * dialog_ is non-null just while the question is open, and the two signal handlers use that to
 * answer once.
 */
#include "platform/gtk/microphone_permission.hpp"

#include <string>

#include "config/settings.hpp"
#include "platform/gtk/asset_scheme.hpp"

namespace kiru::gtk {

bool MicrophonePermission::on_request(WebKitWebView* view, WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // A request for microphone and camera together is refused whole: the audio test holds, but so
    // does the video one.
    bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                           !webkit_user_media_permission_is_for_video_device(media) &&
                           !webkit_user_media_permission_is_for_display_device(media);
    // This test comes before the remembered grant, so an earlier "allow" does not extend to
    // another page or device.
    if (!microphone_only || !asset_scheme::shows_own_page(view)) {
        webkit_permission_request_deny(request);
    } else if (!ask_ || allowed_) {
        webkit_permission_request_allow(request);
    } else {
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        ask(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, request);
    }
    return true;
}

void MicrophonePermission::ask(GtkWindow* parent, WebKitPermissionRequest* request) {
    // The request must outlive the signal that brought it, so a reference is held until answer. A
    // second request during one question joins the list, and the open dialog is raised.
    requests_.push_back(glib::retain(request));
    if (dialog_) {
        gtk_window_present(GTK_WINDOW(dialog_));
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "Разрешить Kiru доступ к микрофону?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "Микрофон нужен для записи голосовых сообщений.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Запретить", GTK_RESPONSE_REJECT, "Разрешить",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(settings::product_name).c_str());
    // The main window stays on top of everything; the question must not hide behind it.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                         auto* permission = static_cast<MicrophonePermission*>(self);
                         // Cleared before the destroy, whose handler would otherwise recognise its
                         // own dialog and deny the requests before the real response is used.
                         permission->dialog_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         // Closing the dialog or pressing Escape gives a response other than
                         // ACCEPT, so it counts as a denial.
                         permission->answer(response == GTK_RESPONSE_ACCEPT);
                     }),
                     this);
    // Destroyed with the main window before an answer: the requests we still hold would otherwise never be
    // answered, and the page's getUserMedia would wait for ever.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                         auto* permission = static_cast<MicrophonePermission*>(self);
                         if (permission->dialog_ != d) return;
                         permission->dialog_ = nullptr;
                         permission->answer(false);
                     }),
                     this);
    dialog_ = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void MicrophonePermission::answer(bool allow) {
    if (allow) allowed_ = true;
    // The list is taken out first, so a request arriving while these are answered goes into a
    // fresh one.
    auto requests = std::move(requests_);
    requests_.clear();
    for (auto& r : requests) {
        if (allow) {
            webkit_permission_request_allow(r.get());
        } else {
            webkit_permission_request_deny(r.get());
        }
    }
}

}  // namespace kiru::gtk
