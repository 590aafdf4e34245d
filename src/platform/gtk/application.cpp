#include "platform/gtk/application.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "codec/json_text.hpp"
#include "config/assets.hpp"
#include "config/settings.hpp"
#include "platform/gtk/guard.hpp"

namespace kiru::gtk {

namespace {

// Carries only the page's notice that it could not send a call; calls come as requests to kiru://app/call
// (call_requests.hpp), where they are put in the page's order.
constexpr const char* call_channel = "kiru";
constexpr const char* drag_channel = "kiruDrag";
constexpr const char* call_path = "/call";

std::string origin_prefix() {
    return std::string(settings::asset_origin) + "/";
}

std::string start_uri() {
    return origin_prefix() + std::string(settings::start_page);
}

// The start page, with or without a fragment: the one document this view ever shows.
bool is_start_page(const char* uri) {
    if (!uri) return false;
    const std::string start = start_uri();
    return std::strncmp(uri, start.c_str(), start.size()) == 0 &&
           (uri[start.size()] == 0 || uri[start.size()] == '#');
}

bool is_own_uri(const char* uri) {
    if (!uri) return false;
    const std::string prefix = origin_prefix();
    return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Serves the page's files from memory: kiru://app/<name> is frontend/<name>.
void serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string_view> bytes;
    std::optional<std::string_view> mime;
    if (is_own_uri(uri) && path && path[0] == '/') {
        std::string name = std::string("frontend") + path;
        bytes = assets::find(name);
        mime = assets::mime_type(name);
    }
    if (!bytes || !mime) {
        glib::ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : ""));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto stream = glib::adopt(g_memory_input_stream_new_from_data(bytes->data(), bytes->size(), nullptr));
    auto response =
        glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    std::string type = std::string(*mime);
    if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct ReplyHandle {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(c) {
        g_object_ref(context);
    }
    ~ReplyHandle() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;
};

void send_answer(ReplyHandle& handle, const bridge::Answer& answer) {
    // A string, not an ArrayBuffer: a buffer returned here reaches the page as an empty plain object
    // (WebKitGTK 2.50). The encoded answer escapes U+0000, so it holds no NUL byte.
    std::string text = bridge::encode_answer(answer);
    auto value = glib::adopt(jsc_value_new_string_from_bytes(
        handle.context, glib::adopt_bytes(g_bytes_new(text.data(), text.size())).get()));
    webkit_script_message_reply_return_value(handle.reply, value.get());
}

// A number the page sent, if it is one: finite and not negative.
std::optional<double> number_property(JSCValue* object, const char* name) {
    auto value = glib::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
    double number = jsc_value_to_double(value.get());
    if (!std::isfinite(number) || number < 0) return std::nullopt;
    return number;
}

// A call number: whole, and no larger than a double holds exactly (converting a larger one is undefined).
std::optional<std::uint64_t> count_property(JSCValue* object, const char* name) {
    auto number = number_property(object, name);
    if (!number || std::trunc(*number) != *number || *number > static_cast<double>(CallRequests::max_exact))
        return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

GdkPixbuf* load_icon(std::string_view path) {
    auto bytes = assets::find(path);
    if (!bytes) return nullptr;
    auto loader = glib::adopt(gdk_pixbuf_loader_new());
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                 nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf) g_object_ref(pixbuf);
    return pixbuf;
}

}  // namespace

Application::Application(Options options) : options_(options) {}

Application::~Application() {
    if (reload_timer_) g_source_remove(reload_timer_);
    if (press_.event) gdk_event_free(press_.event);
}

Status Application::init() {
    // Keep-above, skip-taskbar, moving the window and reading the screen all need X11; under a Wayland
    // desktop that means XWayland.
    gdk_set_allowed_backends("x11");
    g_set_prgname("kiru");
    g_set_application_name(std::string(settings::product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return make_error(std::string("cannot open display: ") +
                          (display ? display : "(DISPLAY is not set)"));
    }
    return Status::success();
}

WebKitWebView* Application::create_web_view() {
    // Nothing the page needs outlives the run: the page comes from memory and keeps its data in the chat
    // file, so the web view writes no cache or storage of its own.
    auto data = glib::adopt(webkit_website_data_manager_new_ephemeral());
    context_ = glib::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context_.get(), std::string(settings::asset_scheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            if (path && std::strcmp(path, call_path) == 0) {
                static_cast<Application*>(self)->on_scheme_call(request);
            } else if (!guarded("serving the page", false, [&] {
                           serve_asset(request);
                           return true;
                       })) {
                glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "not served"));
                webkit_uri_scheme_request_finish_error(request, error.get());
            }
        },
        this, nullptr);
    // A secure origin: the page may use the microphone and the clipboard.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), std::string(settings::asset_scheme).c_str());

    content_ = glib::adopt(webkit_user_content_manager_new());
    auto script_source = assets::find("src/platform/gtk/bridge.js");
    std::string source(script_source ? *script_source : std::string_view());
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);

    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), call_channel,
                                                                           nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::kiru",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         guarded("a script message",
                                 [&] { static_cast<Application*>(self)->on_script_call(message, reply); });
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content_.get(), drag_channel);
    g_signal_connect(
        content_.get(), "script-message-received::kiruDrag",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            guarded("the page's drag areas", [&] {
                static_cast<Application*>(self)->on_drag_regions(
                    webkit_javascript_result_get_js_value(result));
            });
        }),
        this);

    auto* view_settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras",
        options_.automation ? TRUE : FALSE, "javascript-can-access-clipboard", TRUE, "enable-media-stream",
        TRUE, "enable-mock-capture-devices", options_.automation ? TRUE : FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             auto* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "kiru");
                             webkit_application_info_set_version(info, 1, 0, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(
                                 session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                     return static_cast<Application*>(app)->view_;
                                 }),
                                 self);
                         }),
                         this);
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content_.get(), "settings",
                                              view_settings, "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(view_settings);

    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer self) -> gboolean {
            auto handled = guarded("a navigation", std::optional<bool>(), [&] {
                return std::optional<bool>(static_cast<Application*>(self)->on_policy(decision, type));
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
            return guarded("a permission request", gboolean(FALSE), [&]() -> gboolean {
                return static_cast<Application*>(self)->on_permission_request(request);
            });
        }),
        this);
    // The page's process ended under it (a crash, or the system ran short of memory): the window would stay
    // blank for good. The start page is loaded again, and it loads the chats again.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         guarded("a page process that ended",
                                 [&] { static_cast<Application*>(self)->on_web_process_terminated(); });
                     }),
                     this);
    // Every load of the page is a new page session: calls of the one it replaces are not waited for.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_STARTED) static_cast<Application*>(self)->calls_.new_page();
                     }),
                     this);
    // window.open and target=_blank links never open a second window.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    if (options_.automation) {
        // A WebDriver session ending closes the browsing context, which here is the one window.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             auto* app = static_cast<Application*>(self);
                             if (app->window_) gtk_widget_destroy(GTK_WIDGET(app->window_));
                         }),
                         this);
    }

    gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                                GDK_POINTER_MOTION_MASK | GDK_BUTTON1_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(button_press_cb), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(button_release_cb), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(motion_cb), this);
    return view;
}

Status Application::create_window() {
    if (window_) return make_error("the window already exists");
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(settings::window_title).c_str());
    gtk_window_set_default_size(window, settings::window_width, settings::window_height);
    GdkGeometry hints{};
    hints.min_width = settings::window_min_width;
    hints.min_height = settings::window_min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    if (GdkPixbuf* icon = load_icon("icons/icon-256.png")) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* app = static_cast<Application*>(self);
                         app->window_ = nullptr;
                         app->view_ = nullptr;
                         // No window remains: the application ends, as an orderly end.
                         app->request_exit(0);
                     }),
                     this);

    view_ = create_web_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    window_ = window;
    load_start_page();
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return Status::success();
}

int Application::run() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_.load();
}

platform::Window* Application::find_window(std::string_view label) {
    return (label == settings::window_label && window_) ? this : nullptr;
}

Status Application::emit(std::string_view event, const nlohmann::json& payload) {
    if (!view_) return make_error("the window is gone");
    std::string script = "window.__kiruEmit && window.__kiruEmit(" +
                         codec::dump_compact(nlohmann::json(event)) + "," + codec::dump_compact(payload) +
                         ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return Status::success();
}

bool Application::request_exit(int code) {
    if (!loop_running_ || gtk_main_level() == 0) return false;
    exit_code_ = code;
    gtk_main_quit();
    return true;
}

void Application::exit_now(int code) {
    std::fflush(nullptr);
    _exit(code);
}

void Application::post(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    // One priority for every task keeps them in the order they were posted.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            guarded("a task on the UI thread", [&] { (*static_cast<std::function<void()>*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Application::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
    auto* boxed = new std::function<void()>(std::move(task));
    const auto ms = std::min<std::chrono::milliseconds::rep>(delay.count(), G_MAXUINT);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        [](gpointer p) -> gboolean {
            guarded("a timed task on the UI thread", [&] { (*static_cast<std::function<void()>*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Result<bool> Application::is_visible() {
    if (!window_) return make_error("the window is gone");
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Status Application::show() {
    if (!window_) return make_error("the window is gone");
    gtk_widget_show(GTK_WIDGET(window_));
    return Status::success();
}

Status Application::hide() {
    if (!window_) return make_error("the window is gone");
    gtk_widget_hide(GTK_WIDGET(window_));
    return Status::success();
}

Status Application::set_keep_above(bool on) {
    if (!window_) return make_error("the window is gone");
    gtk_window_set_keep_above(window_, on ? TRUE : FALSE);
    return Status::success();
}

Status Application::focus() {
    if (!window_) return make_error("the window is gone");
    gtk_window_present(window_);
    return Status::success();
}

void Application::on_scheme_call(WebKitURISchemeRequest* request) {
    // The same lock as on the message channel: only the page this host loaded, in its own view.
    std::optional<std::string> refusal;
    guarded("a call", [&] {
        if (!view_ || webkit_uri_scheme_request_get_web_view(request) != view_ ||
            !is_own_uri(webkit_web_view_get_uri(view_))) {
            refusal = "calls are accepted only from the application's own page";
        }
    });
    calls_.take(request, std::move(refusal));
}

void Application::run_call(std::string name, std::string args, bridge::Reply reply) {
    if (!table_) return reply.reject("Command " + name + " not found");
    table_->dispatch(name, std::move(args), std::move(reply));
}

void Application::on_script_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(message));
    bridge::Reply answer([handle](bridge::Answer a) { send_answer(*handle, a); });

    // Only the page this host loaded from its own assets may call; navigation elsewhere is refused, so this
    // is the second lock on the same door.
    if (!view_ || !is_own_uri(webkit_web_view_get_uri(view_))) {
        answer.reject("calls are accepted only from the application's own page");
        return;
    }
    // The page could not send call `skip` of its session over kiru://app/call: later calls need not wait,
    // and should it still come it is refused. Calls themselves come only that way, in the page's order.
    std::optional<std::uint64_t> skip;
    if (jsc_value_is_object(message)) skip = count_property(message, "skip");
    if (!skip) {
        answer.reject("malformed message: only a skip notice is taken here");
        return;
    }
    calls_.skip(number_property(message, "session").value_or(-1), *skip);
    answer.resolve(nullptr);
}

void Application::load_start_page() {
    webkit_web_view_load_uri(view_, start_uri().c_str());
}

void Application::on_web_process_terminated() {
    if (!view_ || reload_timer_) return;
    calls_.new_page();
    constexpr gint64 pause_us = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    if (last_reload_ == 0 || now - last_reload_ >= pause_us) {
        last_reload_ = now;
        return load_start_page();
    }
    // It ended again right after the last reload: wait before the next, so a page that keeps ending its
    // process does not keep the machine busy restarting it.
    reload_timer_ = g_timeout_add_seconds(
        10,
        +[](gpointer self) -> gboolean {
            auto* app = static_cast<Application*>(self);
            app->reload_timer_ = 0;
            app->last_reload_ = g_get_monotonic_time();
            guarded("loading the page again", [&] {
                if (app->view_) app->load_start_page();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void Application::on_drag_regions(JSCValue* message) {
    if (!view_ || !is_own_uri(webkit_web_view_get_uri(view_)) || !jsc_value_is_string(message)) return;
    glib::CharPtr text(jsc_value_to_string(message));
    auto parsed = codec::parse(text.get());
    if (!parsed || !parsed->is_object()) return;
    auto rects = [](const nlohmann::json& list) {
        std::vector<Rect> out;
        if (!list.is_array()) return out;
        for (const auto& r : list) {
            if (r.is_array() && r.size() == 4 && r[0].is_number() && r[1].is_number() && r[2].is_number() &&
                r[3].is_number()) {
                out.push_back(
                    {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()});
            }
        }
        return out;
    };
    drag_ = rects(parsed->value("drag", nlohmann::json()));
    no_drag_ = rects(parsed->value("noDrag", nlohmann::json()));
}

bool Application::in_drag_region(double x, double y) const {
    // Page coordinates are CSS pixels; the view is never zoomed, so they are the widget's own.
    bool in_drag = false;
    for (const Rect& r : drag_) in_drag = in_drag || r.contains(x, y);
    if (!in_drag) return false;
    for (const Rect& r : no_drag_) {
        if (r.contains(x, y)) return false;
    }
    return true;
}

// A press in a drag area goes to the page as usual (so clicks and double clicks there still work); the
// window move starts only once the pointer travels past the drag threshold with the button held.
bool Application::on_button_press(GdkEventButton* event) {
    if (press_.event) {
        gdk_event_free(press_.event);
        press_.event = nullptr;
    }
    press_.armed = event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
                   in_drag_region(event->x, event->y);
    if (press_.armed) {
        press_.button = event->button;
        press_.x = event->x;
        press_.y = event->y;
        press_.x_root = event->x_root;
        press_.y_root = event->y_root;
        press_.time = event->time;
        press_.event = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    }
    return false;
}

bool Application::on_motion(GdkEventMotion* event) {
    if (!press_.armed || !window_) return false;
    if (!(event->state & GDK_BUTTON1_MASK)) {
        press_.armed = false;
        return false;
    }
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window_)), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::hypot(event->x_root - press_.x_root, event->y_root - press_.y_root) < threshold) return false;
    press_.armed = false;
    // The window manager takes the pointer from here and the page would never see the button go up.
    if (press_.event) {
        GdkEvent* release = gdk_event_copy(press_.event);
        release->type = GDK_BUTTON_RELEASE;
        release->button.time = event->time;
        gtk_widget_event(GTK_WIDGET(view_), release);
        gdk_event_free(release);
    }
    // From the press point, so the window keeps the pointer's offset and follows the whole way.
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                               static_cast<gint>(press_.y_root), event->time);
    return true;
}

gboolean Application::button_press_cb(GtkWidget*, GdkEventButton* event, gpointer self) {
    return guarded("a button press", gboolean(FALSE),
                   [&]() -> gboolean { return static_cast<Application*>(self)->on_button_press(event); });
}

gboolean Application::button_release_cb(GtkWidget*, GdkEventButton*, gpointer self) {
    static_cast<Application*>(self)->press_.armed = false;
    return FALSE;
}

gboolean Application::motion_cb(GtkWidget*, GdkEventMotion* event, gpointer self) {
    return guarded("a pointer motion", gboolean(FALSE),
                   [&]() -> gboolean { return static_cast<Application*>(self)->on_motion(event); });
}

bool Application::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The embedded page is the only thing this view ever shows, in any frame: other paths of its own
            // origin (kiru://app/call, a name that is not there) would replace it with a bare answer or an
            // error page and no way back.
            if (is_start_page(uri)) {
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

// The page records voice with getUserMedia, which WebKitGTK refuses unless the host answers its permission
// request. Only the microphone is ever granted: no camera, no screen.
bool Application::on_permission_request(WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;  // WebKit's default: denied
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                           !webkit_user_media_permission_is_for_video_device(media) &&
                           !webkit_user_media_permission_is_for_display_device(media);
    if (!microphone_only || !view_ || !is_own_uri(webkit_web_view_get_uri(view_))) {
        webkit_permission_request_deny(request);
    } else if (options_.automation || microphone_allowed_) {
        // Test builds record from WebKit's mock microphone and nobody is there to answer a dialog.
        webkit_permission_request_allow(request);
    } else {
        ask_for_microphone(request);
    }
    return true;
}

void Application::ask_for_microphone(WebKitPermissionRequest* request) {
    microphone_requests_.push_back(glib::retain(request));
    if (microphone_dialog_) {
        gtk_window_present(GTK_WINDOW(microphone_dialog_));
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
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
                         auto* app = static_cast<Application*>(self);
                         app->microphone_dialog_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         app->answer_microphone_requests(response == GTK_RESPONSE_ACCEPT);
                     }),
                     this);
    // Destroyed with the main window before an answer: the requests we still hold would otherwise never be
    // answered, and the page's getUserMedia would wait for ever.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                         auto* app = static_cast<Application*>(self);
                         if (app->microphone_dialog_ != d) return;
                         app->microphone_dialog_ = nullptr;
                         app->answer_microphone_requests(false);
                     }),
                     this);
    microphone_dialog_ = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void Application::answer_microphone_requests(bool allow) {
    if (allow) microphone_allowed_ = true;
    auto requests = std::move(microphone_requests_);
    microphone_requests_.clear();
    for (auto& r : requests) {
        if (allow) {
            webkit_permission_request_allow(r.get());
        } else {
            webkit_permission_request_deny(r.get());
        }
    }
}

}  // namespace kiru::gtk
