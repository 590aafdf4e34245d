#include "platform/gtk/web_view.hpp"

#include <optional>
#include <string>

#include "config/assets.hpp"
#include "config/settings.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/page_zoom.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gtk {

namespace {

// The editing entries of WebKit's menu (in the text field, on a selection); every other one (Reload, Back,
// Forward, Stop, Inspect Element, Open Link, Download ...) would act on the embedded page as if it were a
// web site, and "Reload" threw away the answer being shown.
bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

// Keeps only the editing entries, without separators at the ends or two in a row. True when nothing is
// left, and no menu is to be shown.
bool keep_editing_entries(WebKitContextMenu* menu) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool last_was_separator = true;  // none at the start
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        bool separator = webkit_context_menu_item_is_separator(item);
        bool keep = separator ? !last_was_separator
                              : is_editing_action(webkit_context_menu_item_get_stock_action(item));
        if (!keep) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        last_was_separator = separator;
    }
    g_list_free(items);
    guint n = webkit_context_menu_get_n_items(menu);
    if (n > 0) {
        WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
        if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
    }
    return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

WebKitWebView* WebView::create() {
    make_context();
    make_content();
    auto view_settings = glib::adopt(webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras",
        automation_ ? TRUE : FALSE, "javascript-can-access-clipboard", TRUE, "enable-media-stream", TRUE,
        "enable-mock-capture-devices", automation_ ? TRUE : FALSE, "enable-back-forward-navigation-gestures",
        FALSE, nullptr));

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(),
        "settings", view_settings.get(), "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));

    connect(view);
    drag_.watch(view);
    page_zoom::watch(view);
    view_ = view;
    return view;
}

// The page's context: its scheme and, in test builds, the automation it allows.
void WebView::make_context() {
    // Nothing the page needs outlives the run: the page comes from memory and keeps its data in the chat
    // file, so the web view writes no cache or storage of its own.
    auto data = glib::adopt(webkit_website_data_manager_new_ephemeral());
    context_ = glib::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context_.get(), std::string(settings::asset_scheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
            auto* web_view = static_cast<WebView*>(self);
            if (BridgeChannel::is_call(request)) {
                web_view->bridge_.on_scheme_call(web_view->view_, request);
            } else {
                asset_scheme::serve(request);
            }
        },
        this, nullptr);
    // A secure origin: the page may use the microphone and the clipboard.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), std::string(settings::asset_scheme).c_str());

    if (automation_) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             ApplicationInfoPtr info(webkit_application_info_new());
                             webkit_application_info_set_name(info.get(), "kiru");
                             webkit_application_info_set_version(info.get(), 1, 0, 0);
                             webkit_automation_session_set_application_info(session, info.get());
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*,
                                                             gpointer web_view) -> WebKitWebView* {
                                                  return static_cast<WebView*>(web_view)->view_;
                                              }),
                                              self);
                         }),
                         this);
    }
}

// The bridge script and the page's two message channels.
void WebView::make_content() {
    content_ = glib::adopt(webkit_user_content_manager_new());
    // The bridge's page side and WebKit's channel in one scope of their own, so that neither leaves a name
    // on the page but those it sets on purpose.
    auto page_side = assets::find("src/bridge/page_side.js");
    auto channel = assets::find("src/platform/gtk/webkit_channel.js");
    std::string source = "(() => {\n'use strict';\n";
    source.append(page_side ? *page_side : std::string_view()).append("\n");
    source.append(channel ? *channel : std::string_view()).append("\n})();\n");
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());

    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), BridgeChannel::message_channel, nullptr);
    g_signal_connect(
        content_.get(),
        (std::string("script-message-with-reply-received::") + BridgeChannel::message_channel).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                       gpointer self) -> gboolean {
            auto* web_view = static_cast<WebView*>(self);
            glib::guarded("a script message",
                          [&] { web_view->bridge_.on_script_call(web_view->view_, message, reply); });
            return TRUE;
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(content_.get(), WindowDrag::regions_channel);
    g_signal_connect(
        content_.get(), (std::string("script-message-received::") + WindowDrag::regions_channel).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            auto* web_view = static_cast<WebView*>(self);
            glib::guarded("the page's drag areas", [&] {
                web_view->drag_.on_regions(web_view->view_, webkit_javascript_result_get_js_value(result));
            });
        }),
        this);
}

void WebView::connect(WebKitWebView* view) {
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer self) -> gboolean {
            auto handled = glib::guarded("a navigation", std::optional<bool>(), [&] {
                return std::optional<bool>(static_cast<WebView*>(self)->on_policy(decision, type));
            });
            if (handled) return *handled;
            // Nothing that was not checked is shown.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }),
        this);
    g_signal_connect(
        view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer self) -> gboolean {
            auto* web_view = static_cast<WebView*>(self);
            return glib::guarded("a permission request", gboolean(FALSE), [&]() -> gboolean {
                return web_view->microphone_.on_request(web_view->view_, request);
            });
        }),
        this);
    // The page's process ended under it (a crash, or the system ran short of memory): the window would stay
    // blank for good. The start page is loaded again, and it loads the chats again.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         glib::guarded("a page process that ended",
                                       [&] { static_cast<WebView*>(self)->on_web_process_terminated(); });
                     }),
                     this);
    // Every load of the page is a new page session: calls of the one it replaces are not waited for.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_STARTED) static_cast<WebView*>(self)->bridge_.new_page();
                     }),
                     this);
    // The page is the program's window, not a web page: no browser menu on a right click.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean {
                         return glib::guarded("a context menu", gboolean(TRUE), [&]() -> gboolean {
                             return keep_editing_entries(menu) ? TRUE : FALSE;
                         });
                     }),
                     nullptr);
    // window.open and target=_blank links never open a second window.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    if (automation_) {
        // A WebDriver session ending closes the browsing context, which here is the one window.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* closed, gpointer) {
                             GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(closed));
                             if (gtk_widget_is_toplevel(window)) gtk_widget_destroy(window);
                         }),
                         nullptr);
    }
}

void WebView::load_start_page() {
    webkit_web_view_load_uri(view_, asset_scheme::start_uri().c_str());
}

bool WebView::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The embedded page is the only thing this view ever shows, in any frame: other paths of its own
            // origin (kiru://app/call, a name that is not there) would replace it with a bare answer or an
            // error page and no way back.
            if (asset_scheme::is_start_page(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return true;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return true;
        default:
            return false;
    }
}

void WebView::on_web_process_terminated() {
    if (!view_ || reload_timer_.pending()) return;
    bridge_.new_page();
    constexpr gint64 pause_us = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    if (last_reload_ == 0 || now - last_reload_ >= pause_us) {
        last_reload_ = now;
        return load_start_page();
    }
    // It ended again right after the last reload: wait before the next, so a page that keeps ending its
    // process does not keep the machine busy restarting it.
    reload_timer_.start_seconds(10, "loading the page again", [this] {
        last_reload_ = g_get_monotonic_time();
        if (view_) load_start_page();
    });
}

}  // namespace kiru::gtk
