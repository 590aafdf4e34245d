#include "platform/win32/web_view.hpp"

#include <objbase.h>
#include <shlwapi.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "codec/json_text.hpp"
#include "config/assets.hpp"
#include "platform/page_zoom.hpp"
#include "platform/win32/guarded.hpp"
#include "platform/win32/web_resources.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

constexpr char loader_name[] = "WebView2Loader.dll";
// The runtime's version the SDK's headers describe: an older runtime is refused by the loader.
constexpr wchar_t target_version[] = L"131.0.2903.40";
// A page's web message is a few hundred bytes; a longer one is not the page's and is not read.
constexpr std::size_t message_limit = 1 << 20;

// A string the runtime allocated, freed with CoTaskMemFree.
struct CoString {
    LPWSTR p = nullptr;
    ~CoString() { CoTaskMemFree(p); }
    LPWSTR* put() { return &p; }
    std::string utf8() const { return p ? to_utf8(p) : std::string(); }
};

// A copy of `text` the caller frees with CoTaskMemFree, as the options' getters hand their strings out.
HRESULT co_copy(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return S_OK;
}

// The environment's options: the runtime's version we were built against, nothing else changed.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
  public:
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return co_copy(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        arguments_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return co_copy(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return co_copy(version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        version_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = sso_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        sso_ = allow;
        return S_OK;
    }

  private:
    std::wstring arguments_;
    std::wstring language_;
    std::wstring version_ = target_version;
    BOOL sso_ = FALSE;
};

std::filesystem::path own_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
}

// The key's zoom step with Ctrl alone held: Ctrl+= / Ctrl++ larger, Ctrl+- smaller, Ctrl+0 as it was. The
// virtual keys are the same whatever layout is active.
std::optional<platform::ZoomStep> zoom_step(UINT key) {
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    const bool other = GetKeyState(VK_MENU) < 0 || GetKeyState(VK_LWIN) < 0 || GetKeyState(VK_RWIN) < 0;
    if (!ctrl || other) return std::nullopt;
    switch (key) {
        case VK_OEM_PLUS:
        case VK_ADD:
            return platform::ZoomStep::larger;
        case VK_OEM_MINUS:
        case VK_SUBTRACT:
            return platform::ZoomStep::smaller;
        case '0':
        case VK_NUMPAD0:
            return platform::ZoomStep::reset;
        default:
            return std::nullopt;
    }
}

ComPtr<IStream> memory_stream(std::string_view bytes) {
    // The stream keeps a copy of its own: the response outlives any buffer of ours.
    return ComPtr<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

}  // namespace

std::string runtime_missing_text(std::string_view reason) {
    return std::string(reason) +
           "\nKiru shows its window through the WebView2 runtime. Install it from "
           "https://developer.microsoft.com/microsoft-edge/webview2/ and start Kiru again.";
}

WebView::~WebView() {
    close();
    // The loader stays loaded: the runtime's threads may still run its code until the process ends.
}

Status WebView::start(HWND parent) {
    parent_ = parent;
    const auto folder = own_folder();
    if (folder.empty()) return system_error("cannot find Kiru's own folder", GetLastError());
    const auto path = folder / loader_name;
    // Only the copy beside kiru.exe: never one found on the search path, which another program may have put
    // there.
    loader_ = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader_) {
        return make_error(runtime_missing_text(
            system_error(std::string("cannot load ") + loader_name + " from Kiru's folder", GetLastError())
                .text));
    }
    auto create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) {
        return make_error(runtime_missing_text(
            system_error(std::string(loader_name) + " has no CreateCoreWebView2EnvironmentWithOptions",
                         GetLastError())
                .text));
    }
    create_ = create;
    if (auto made = make_environment(); !made) return make_error(runtime_missing_text(made.error()));
    return Status::success();
}

Status WebView::make_environment() {
    auto options = make_com<EnvironmentOptions>();
    auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [weak = std::weak_ptr<WebView*>(self_)](HRESULT result, ICoreWebView2Environment* environment) {
            if (auto alive = weak.lock()) {
                guarded("making the web view's environment",
                        [&] { (*alive)->on_environment(result, environment); });
            }
            return S_OK;
        });
    HRESULT hr = create_(nullptr, options_.user_data.c_str(), options.get(), done.get());
    if (FAILED(hr)) return system_error("the WebView2 runtime could not be started", hr);
    return Status::success();
}

void WebView::fail(std::string reason) {
    if (closed_) return;
    if (hooks_.failed) hooks_.failed(runtime_missing_text(reason));
}

void WebView::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
    if (closed_) return;
    if (FAILED(result) || !environment) {
        return fail(
            system_error("the WebView2 runtime could not be started", FAILED(result) ? result : E_FAIL).text);
    }
    environment_ = ComPtr<ICoreWebView2Environment>::retain(environment);
    auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [weak = std::weak_ptr<WebView*>(self_)](HRESULT result, ICoreWebView2Controller* controller) {
            if (auto alive = weak.lock()) {
                guarded("making the web view", [&] { (*alive)->on_controller(result, controller); });
            }
            return S_OK;
        });
    HRESULT hr = environment_->CreateCoreWebView2Controller(parent_, done.get());
    if (FAILED(hr)) fail(system_error("the WebView2 runtime could not make the view", hr).text);
}

void WebView::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    if (closed_) {
        if (controller) controller->Close();
        return;
    }
    if (FAILED(result) || !controller)
        return fail(
            system_error("the WebView2 runtime could not make the view", FAILED(result) ? result : E_FAIL)
                .text);
    controller_ = ComPtr<ICoreWebView2Controller>::retain(controller);
    ComPtr<ICoreWebView2> view;
    HRESULT hr = controller_->get_CoreWebView2(view.put());
    if (FAILED(hr) || !view)
        return fail(system_error("the web view has no page", FAILED(hr) ? hr : E_FAIL).text);
    if (auto made = set_up(view.get()); !made) return fail(made.error());
    view_ = view;
    controller_->put_Bounds(bounds_);
    controller_->put_IsVisible(visible_ ? TRUE : FALSE);

    // The bridge's page side and WebView2's channel in one scope of their own, so that neither leaves a name
    // on the page but those it sets on purpose. The page is loaded once the script is in place.
    auto page_side = assets::find("src/bridge/page_side.js");
    auto channel = assets::find("src/platform/win32/webview2_channel.js");
    if (!page_side || !channel) return fail("the bridge script is missing from the program");
    std::string source = "(() => {\n'use strict';\n";
    source.append(*page_side).append("\n").append(*channel).append("\n})();\n");
    auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [weak = std::weak_ptr<WebView*>(self_)](HRESULT result, LPCWSTR) {
            if (auto alive = weak.lock()) {
                guarded("putting the bridge script in", [&] {
                    if (FAILED(result))
                        return (*alive)->fail(
                            system_error("the bridge script could not be put in", result).text);
                    (*alive)->navigate_start_page();
                });
            }
            return S_OK;
        });
    hr = view_->AddScriptToExecuteOnDocumentCreated(to_wide(source).c_str(), added.get());
    if (FAILED(hr)) fail(system_error("the bridge script could not be put in", hr).text);
}

Status WebView::set_up(ICoreWebView2* view) {
    ComPtr<ICoreWebView2Settings> settings;
    HRESULT hr = view->get_Settings(settings.put());
    if (FAILED(hr) || !settings) return system_error("the web view's settings", FAILED(hr) ? hr : E_FAIL);
    const BOOL dev = options_.dev_tools ? TRUE : FALSE;
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // The page is the program's window, not a web page: no browser menu (Reload, Back, Inspect), no status
    // bar, no browser zoom of its own (Ctrl+= and the rest are ours, at the steps of platform/page_zoom).
    settings->put_AreDefaultContextMenusEnabled(dev);
    settings->put_AreDevToolsEnabled(dev);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    ComPtr<ICoreWebView2Settings3> keys;
    // F5 and Ctrl+R would throw away the answer being shown; Ctrl+P, Ctrl+F and the rest act on a web site.
    // An older runtime without the setting keeps its keys.
    if (SUCCEEDED(
            settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(keys.put()))) &&
        keys)
        keys->put_AreBrowserAcceleratorKeysEnabled(dev);
    return add_handlers(view);
}

Status WebView::add_handlers(ICoreWebView2* view) {
    EventRegistrationToken token{};
    auto weak = std::weak_ptr<WebView*>(self_);
    HRESULT hr =
        view->AddWebResourceRequestedFilter(web_resources::filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(hr)) return system_error("the page's origin could not be served", hr);
    hr = view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                if (auto alive = weak.lock())
                    guarded("serving the page", [&] { (*alive)->on_resource(args); });
                return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return system_error("the page's origin could not be served", hr);
    hr = view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                if (auto alive = weak.lock()) guarded("a web message", [&] { (*alive)->on_message(args); });
                return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return system_error("the page's messages could not be heard", hr);

    // The embedded page is the only thing this view ever shows, in any frame: other paths of its own origin
    // (/call, a name that is not there) would replace it with a bare answer or an error page and no way back.
    auto navigation = [weak](bool top) {
        return handler<ICoreWebView2NavigationStartingEventHandler>(
            [weak, top](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                auto allowed = guarded("a navigation", false, [&] {
                    CoString uri;
                    if (FAILED(args->get_Uri(uri.put()))) return false;
                    return web_resources::is_start_page(uri.utf8());
                });
                if (!allowed) {
                    args->put_Cancel(TRUE);
                    return S_OK;
                }
                // Every load of the page is a new page session: calls of the one it replaces are not waited
                // for.
                if (auto alive = weak.lock(); alive && top) (*alive)->bridge_.new_page();
                return S_OK;
            });
    };
    hr = view->add_NavigationStarting(navigation(true).get(), &token);
    if (FAILED(hr)) return system_error("the page's navigation could not be watched", hr);
    hr = view->add_FrameNavigationStarting(navigation(false).get(), &token);
    if (FAILED(hr)) return system_error("the page's navigation could not be watched", hr);

    // window.open and target=_blank links never open a second window.
    hr = view->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                              args->put_Handled(TRUE);
                                              return S_OK;
                                          })
                                          .get(),
                                      &token);
    if (FAILED(hr)) return system_error("new windows could not be refused", hr);

    // The page records voice: the microphone for its own origin, nothing else (no camera, no screen, no
    // location) for anyone.
    hr = view->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                auto allow = guarded("a permission request", false, [&] {
                    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
                    CoString uri;
                    if (FAILED(args->get_PermissionKind(&kind)) || FAILED(args->get_Uri(uri.put())))
                        return false;
                    return kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE &&
                           web_resources::is_own_uri(uri.utf8());
                });
                args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                      : COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return system_error("the page's permissions could not be answered", hr);

    hr = view->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>([weak](ICoreWebView2*,
                                                               ICoreWebView2ProcessFailedEventArgs* args) {
            if (auto alive = weak.lock()) {
                guarded("a page process that ended", [&] { (*alive)->on_process_failed(args); });
            }
            return S_OK;
        }).get(),
        &token);
    if (FAILED(hr)) return system_error("the page's process could not be watched", hr);

    hr = controller_->add_AcceleratorKeyPressed(
        handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [weak](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                if (auto alive = weak.lock()) guarded("a zoom key", [&] { (*alive)->on_key(args); });
                return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return system_error("the zoom keys could not be watched", hr);
    return Status::success();
}

void WebView::navigate_start_page() {
    if (!view_ || closed_) return;
    HRESULT hr = view_->Navigate(to_wide(web_resources::start_uri()).c_str());
    if (FAILED(hr)) report_escaped("loading the page", system_text(hr).c_str());
}

bool WebView::shows_own_page() const {
    CoString source;
    return view_ && SUCCEEDED(view_->get_Source(source.put())) && web_resources::is_own_uri(source.utf8());
}

void WebView::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request || !environment_) return;
    CoString uri_text, method_text;
    if (FAILED(request->get_Uri(uri_text.put())) || FAILED(request->get_Method(method_text.put()))) return;
    const std::string uri = uri_text.utf8();
    const std::string method = method_text.utf8();

    auto send = [&](const web_resources::Response& r) {
        ComPtr<ICoreWebView2WebResourceResponse> response;
        auto body = memory_stream(r.body);
        HRESULT hr = environment_->CreateWebResourceResponse(body.get(), r.status, to_wide(r.reason).c_str(),
                                                             to_wide(r.headers).c_str(), response.put());
        if (SUCCEEDED(hr)) args->put_Response(response.get());
    };

    switch (web_resources::target_of(method, uri)) {
        case web_resources::Target::refused:
            return send(web_resources::forbidden());
        case web_resources::Target::asset:
            return send(web_resources::asset_response(method, uri));
        case web_resources::Target::call:
            break;
    }

    // The same lock as on the message channel: only the page this host loaded, from its own origin.
    std::optional<std::string> refusal;
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    CoString origin;
    if (!shows_own_page() || FAILED(request->get_Headers(headers.put())) || !headers ||
        FAILED(headers->GetHeader(L"Origin", origin.put())) || origin.utf8() != web_resources::origin) {
        refusal = not_own_page;
    }
    ComPtr<ICoreWebView2Deferral> deferral;
    HRESULT hr = args->GetDeferral(deferral.put());
    if (FAILED(hr) || !deferral) return send(web_resources::forbidden());
    ComPtr<IStream> content;
    if (!refusal) request->get_Content(content.put());

    auto environment = environment_;
    auto held_args = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>::retain(args);
    auto respond = [environment, held_args, deferral](std::string body) {
        ComPtr<ICoreWebView2WebResourceResponse> response;
        auto stream = memory_stream(body);
        HRESULT made = environment->CreateWebResourceResponse(
            stream.get(), 200, L"OK", to_wide(web_resources::call_headers()).c_str(), response.put());
        if (SUCCEEDED(made)) held_args->put_Response(response.get());
        deferral->Complete();
    };
    bridge_.take(std::make_shared<StreamRequest>(std::move(content), std::move(respond), hooks_.post), method,
                 uri, std::move(refusal));
}

void WebView::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoString source;
    if (FAILED(args->get_Source(source.put())) || !web_resources::is_own_uri(source.utf8()) ||
        !shows_own_page())
        return;
    CoString text;
    if (FAILED(args->TryGetWebMessageAsString(text.put())) || !text.p) return;
    if (std::wcslen(text.p) > message_limit) return;
    const std::string message = text.utf8();
    if (auto skip = parse_skip_notice(message)) return bridge_.skip(*skip);
    auto parsed = codec::parse(message);
    if (!parsed || !parsed->is_object()) return;
    if (parsed->contains("move")) {
        if (hooks_.move) hooks_.move();
    } else if (parsed->contains("drag")) {
        if (hooks_.regions) hooks_.regions(message);
    }
}

void WebView::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    // The page's process ended under it (a crash, or the system ran short of memory): the window would stay
    // blank for good. The start page is loaded again, and it loads the chats again. The browser's own process
    // ending takes the view with it: the view is made again. A frame's process or a helper's (the GPU's)
    // the runtime replaces itself.
    const bool page = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (!(page || browser) || !view_ || reload_waiting_) return;
    bridge_.new_page();
    auto again = [browser](WebView& self) {
        self.last_reload_ = std::chrono::steady_clock::now();
        if (!browser) return self.navigate_start_page();
        self.view_.reset();
        if (self.controller_) self.controller_->Close();
        self.controller_.reset();
        self.environment_.reset();
        if (auto made = self.make_environment(); !made) self.fail(made.error());
    };
    const auto now = std::chrono::steady_clock::now();
    constexpr auto pause = std::chrono::seconds(10);
    if (!last_reload_ || now - *last_reload_ >= pause || !hooks_.post_after) return again(*this);
    // It ended again right after the last reload: wait before the next, so a page that keeps ending its
    // process does not keep the machine busy restarting it.
    reload_waiting_ = true;
    hooks_.post_after(pause, [weak = std::weak_ptr<WebView*>(self_), again] {
        auto alive = weak.lock();
        if (!alive || (*alive)->closed_) return;
        (*alive)->reload_waiting_ = false;
        again(**alive);
    });
}

void WebView::on_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return;
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN) return;
    auto step = zoom_step(key);
    if (!step || !controller_) return;
    double current = 1.0;
    if (FAILED(controller_->get_ZoomFactor(&current))) return;
    controller_->put_ZoomFactor(platform::next_zoom(current, *step));
    args->put_Handled(TRUE);
}

void WebView::set_bounds(const RECT& bounds) {
    bounds_ = bounds;
    if (controller_) controller_->put_Bounds(bounds);
}

void WebView::parent_moved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
}

void WebView::set_visible(bool visible) {
    visible_ = visible;
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WebView::focus() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebView::close() {
    if (closed_) return;
    closed_ = true;
    view_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    environment_.reset();
}

double WebView::zoom() const {
    double factor = 1.0;
    if (!controller_ || FAILED(controller_->get_ZoomFactor(&factor)) || !std::isfinite(factor) || factor <= 0)
        return 1.0;
    return factor;
}

Status WebView::execute_script(std::string_view script) {
    if (!view_) return make_error("the window is gone");
    HRESULT hr = view_->ExecuteScript(
        to_wide(script).c_str(),
        handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).get());
    if (FAILED(hr)) return system_error("the page could not be reached", hr);
    return Status::success();
}

}  // namespace kiru::win32
