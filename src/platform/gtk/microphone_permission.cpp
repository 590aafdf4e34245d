#include "platform/gtk/microphone_permission.hpp"

#include <cerrno>
#include <fstream>
#include <string>

#include "config/settings.hpp"
#include "platform/gtk/asset_scheme.hpp"

namespace kiru::gtk {

bool MicrophonePermission::on_request(WebKitWebView* view, WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                           !webkit_user_media_permission_is_for_video_device(media) &&
                           !webkit_user_media_permission_is_for_display_device(media);
    if (!microphone_only || !asset_scheme::shows_own_page(view)) {
        webkit_permission_request_deny(request);
    } else if (!ask_ || allowed_) {
        webkit_permission_request_allow(request);
    } else {
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
        bool active = parent && gtk_window_is_active(parent);
        switch (platform::microphone_step(kept_answer(), active)) {
            case platform::MicrophoneStep::allow:
                allowed_ = true;
                webkit_permission_request_allow(request);
                break;
            case platform::MicrophoneStep::deny:
                webkit_permission_request_deny(request);
                break;
            case platform::MicrophoneStep::ask:
                ask(parent, request, true);
                break;
            case platform::MicrophoneStep::ask_unfocused:
                ask(parent, request, false);
                break;
        }
    }
    return true;
}

namespace {

std::string answer_file() {
    return std::string(g_get_user_data_dir()) + "/" + std::string(settings::identifier) + "/" +
           std::string(platform::microphone_file_name);
}

}  // namespace

platform::MicrophoneAnswer MicrophonePermission::kept_answer() {
    if (!kept_) {
        std::ifstream in(answer_file(), std::ios::binary);
        std::string text(platform::microphone_file_limit + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        kept_ = platform::parse_microphone_answer(text);
    }
    return *kept_;
}

// Written whole or not at all (GLib writes a temporary file beside it, syncs it and renames it over), in the
// folder the chats are kept in.
void MicrophonePermission::keep(platform::MicrophoneAnswer answer) {
    kept_ = answer;
    const std::string file = answer_file();
    glib::CharPtr folder(g_path_get_dirname(file.c_str()));
    const std::string text = platform::microphone_answer_text(answer);
    GError* error = nullptr;
    if (g_mkdir_with_parents(folder.get(), 0700) != 0 ||
        !g_file_set_contents_full(
            file.c_str(), text.data(), static_cast<gssize>(text.size()),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
            0600, &error)) {
        // The answer still holds for this run; the next one asks again.
        g_printerr("Kiru: the answer to the microphone question was not kept: %s\n",
                   error ? error->message : g_strerror(errno));
        g_clear_error(&error);
    }
}

void MicrophonePermission::ask(GtkWindow* parent, WebKitPermissionRequest* request, bool focus) {
    requests_.push_back(glib::retain(request));
    if (dialog_) {
        if (focus) gtk_window_present(GTK_WINDOW(dialog_));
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
                         permission->dialog_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         // Closed without a choice (Esc, the window's close): no for now, asked again.
                         bool chose = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT;
                         permission->answer(response == GTK_RESPONSE_ACCEPT, chose);
                     }),
                     this);
    // Destroyed with the main window before an answer: the requests we still hold would otherwise never be
    // answered, and the page's getUserMedia would wait for ever.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                         auto* permission = static_cast<MicrophonePermission*>(self);
                         if (permission->dialog_ != d) return;
                         permission->dialog_ = nullptr;
                         permission->answer(false, false);
                     }),
                     this);
    dialog_ = dialog;
    if (focus) {
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    } else {
        // Above the others and clickable, but the keys stay with the program in use (a window mapped with a
        // user time of 0); Enter there must not answer it. Later presents take the focus as usual.
        if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) {
            gtk_window_set_focus_on_map(parent, FALSE);
            gtk_widget_show(GTK_WIDGET(parent));
            gtk_window_set_focus_on_map(parent, TRUE);
        }
        gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
        gtk_widget_show_all(dialog);
        gtk_window_set_focus_on_map(GTK_WINDOW(dialog), TRUE);
    }
}

void MicrophonePermission::answer(bool allow, bool kept) {
    if (allow) allowed_ = true;
    if (kept) keep(allow ? platform::MicrophoneAnswer::allowed : platform::MicrophoneAnswer::denied);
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
