// A stand-in for the WebView2 runtime's loader, for the tests under Wine, where the runtime cannot run. It is
// built as WebView2Loader.dll and put beside kiru.exe in a test's copy of the program. It plays the page:
// after Navigate it asks for the page's files through the host's WebResourceRequested handler, as the engine
// would, and records their hashes and types; it makes the bridge's calls in page_side.js's wire form; it
// records the scripts the host runs (the host's events) and every answer, one JSON object a line, in the
// file KIRU_STANDIN_LOG names. KIRU_STANDIN_SCRIPT names a file of JSON lines, the page's actions in order:
//   {"call": "<command>", "args": {...}}    a bridge call; the next action waits for its answer
//   {"navigate": "<uri>", "frame": false}    the page (or a frame of it) navigates: a link, location.href
//   {"new_window": "<uri>"}                  window.open
//   {"permission": "microphone" | "camera", "uri": "<origin>"}
//   {"message": "<text>"}                    chrome.webview.postMessage(text)
//   {"fetch": "<uri>", "method": "GET"}      a request the page makes of its own accord
//   {"crash": true | "browser" | "gpu"}      the renderer (or the browser's, the GPU's process) ends
//   {"key": "ctrl+plus"}                     an accelerator key while the page has the keyboard
//   {"close": true}                          the window is closed as Alt+F4 closes it
//   {"await": "<name>"}                      the page waits, up to two minutes, for a file of that name to
//                                            appear beside the log: the test's go-ahead for what follows
// A press of the main button on the page's area asks the host to move the window, as the page's channel does
// for a press in a drag area. KIRU_STANDIN_FAIL=<HRESULT> makes the environment fail as a broken runtime
// does. Without these variables it loads the page and stays idle. The interfaces are implemented in C style
// (CINTERFACE), so that only the methods the host calls are written; every other slot answers E_NOTIMPL.

#define CINTERFACE
#define COBJMACROS
#include <windows.h>

#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// --- text --------------------------------------------------------------------------------------------------

std::string utf8(const wchar_t* w) {
    // A null pointer gives an empty string, so optional strings from the host can be passed
    // straight in.
    if (!w) return {};
    // With length -1 the count n includes the terminator, hence the n - 1 below. For one letter é,
    // n is 3 and the string gets 2 bytes; for empty text n is 1 and the second conversion is
    // skipped.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide(const std::string& s) {
    // The reverse of utf8, with the same counting: é comes in as 2 bytes, n is 2, and the result
    // holds one wchar_t. As c_str is read up to its terminator, text after an embedded zero byte
    // is dropped.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

// Strings handed out through COM getters belong to the caller, who frees them with CoTaskMemFree,
// so they must come from CoTaskMemAlloc. The extra element carries the terminator.
LPWSTR co_string(const std::string& s) {
    std::wstring w = wide(s);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    if (out) std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    return out;
}

// FNV-1a, 64 bits: the tests compute the same of the files the build embeds.
std::string fnv1a(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The bytes are taken as unsigned: a signed char of 0x80 or more would be sign-extended and
    // change the upper bits of the hash.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Sixteen hex digits and the terminator. The padding with zeros keeps the width fixed, so the
    // texts can be compared as they are.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Reads a stream from its start to its end, whatever position its maker left it at. A null stream
// gives an empty string, and a failing read ends the loop with the bytes gathered so far.
std::string read_stream(IStream* stream) {
    std::string out;
    if (!stream) return out;
    LARGE_INTEGER zero{};
    IStream_Seek(stream, zero, STREAM_SEEK_SET, nullptr);
    char buffer[65536];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = IStream_Read(stream, buffer, sizeof buffer, &got);
        if (FAILED(hr)) break;
        out.append(buffer, got);
        // Streams report the end in either of two ways, S_FALSE or success with zero bytes. The
        // last piece is appended before this test, so a short final read is not lost.
        if (got == 0 || hr == S_FALSE) break;
    }
    return out;
}

// --- the log -----------------------------------------------------------------------------------------------

void log(json entry) {
    // The variable is read once, at the first call, and the file stays open for the life of the
    // process. Appending lets several runs share one log. Without the variable the pointer stays
    // null and every log call returns at once.
    static std::ofstream* file = [] {
        const char* path = std::getenv("KIRU_STANDIN_LOG");
        return path ? new std::ofstream(path, std::ios::app | std::ios::binary) : nullptr;
    }();
    if (!file) return;
    *file << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Flushed after each line, so that a test can follow the log while the program runs, and
    // nothing is lost if the process ends without running destructors.
    file->flush();
}

// --- the loop: work the stand-in does later, as the runtime's events come later ---------------------------

std::deque<std::function<void()>> tasks;
// Made by the first call of later, so its messages arrive on that caller's thread. The await
// thread posts to it directly and depends on it already existing, which holds because actions are
// themselves started through later.
HWND task_window = nullptr;
constexpr UINT task_message = WM_APP + 77;
// An "await" has ended (wparam: whether its file came); lparam is the view.
constexpr UINT awaited_message = WM_APP + 78;

struct View;
void awaited(View* v, bool found);

LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == awaited_message) {
        awaited(reinterpret_cast<View*>(lparam), wparam != 0);
        return 0;
    }
    if (message == task_message) {
        while (!tasks.empty()) {
            // The task is taken out of the queue before it runs, because it may queue more work or
            // pump messages and so come back into this loop. Work it adds is picked up by the same
            // loop; the message posted for it then finds the queue empty.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Queues work to run from the message loop after the current call has returned to the host.
// Handlers thus never run inside the call that registered them. The queue has no lock, so this
// must be called on the window's thread only.
void later(std::function<void()> task) {
    // A message-only window: it is never shown and needs nothing but the thread's message loop,
    // which the host runs.
    if (!task_window) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = task_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KiruStandinTasks";
        RegisterClassW(&wc);
        task_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      wc.hInstance, nullptr);
    }
    tasks.push_back(std::move(task));
    PostMessageW(task_window, task_message, 0, 0);
}

// --- COM in C style --------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE not_implemented() {
    // It reads no arguments, so one function can sit in slots of differing signatures. That rests
    // on the caller cleaning the stack, as on x64.
    return E_NOTIMPL;
}

// Every slot E_NOTIMPL first; the methods written below take their own.
template <class Vtbl>
void fill(Vtbl& table) {
    // A C-style vtable is a struct of function pointers only, so it can be walked as an array of
    // pointers. This must run before any slot is set, as it overwrites them all.
    auto** slots = reinterpret_cast<void**>(&table);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
        slots[i] = reinterpret_cast<void*>(&not_implemented);
}

// An object: its interface (the vtable pointer) first, then a count and what it holds. No virtual member:
// the interface's pointer is the object's own. Each is deleted as its own type.
template <class Iface>
struct Object {
    // Must stay the first member: the host holds a pointer to it, and self turns that pointer back
    // into the object.
    Iface iface;
    // Starts at one, the reference of whoever called make; drop gives it back.
    LONG refs = 1;
    const IID* iid = nullptr;
};

// Goes from the interface pointer to the object in two steps: first to the Object base, which
// begins at the same address, then down to Obj. The caller names Obj, and nothing checks that the
// pointer really belongs to one.
template <class Obj>
Obj* self(void* p) {
    return static_cast<Obj*>(reinterpret_cast<Object<decltype(Obj::iface)>*>(p));
}

template <class Obj, class Iface>
ULONG STDMETHODCALLTYPE add_ref(Iface* p) {
    return InterlockedIncrement(&self<Obj>(p)->refs);
}
template <class Obj, class Iface>
ULONG STDMETHODCALLTYPE release(Iface* p) {
    auto* o = self<Obj>(p);
    LONG left = InterlockedDecrement(&o->refs);
    // Deleted as Obj and not as its base, since there is no virtual destructor; this is how the
    // references held in Obj's members get released.
    if (left == 0) delete o;
    return left;
}
// Answers for IUnknown and the one interface the object was made as. Success adds a reference, as
// COM requires; any other interface sets the result to null. Settings needs a wider answer and
// replaces this.
template <class Obj, class Iface>
HRESULT STDMETHODCALLTYPE query(Iface* p, REFIID iid, void** out) {
    auto* o = self<Obj>(p);
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *o->iid)) {
        *out = p;
        add_ref<Obj>(p);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Gives a table the three IUnknown methods for Obj. It comes after fill, which would otherwise put
// E_NOTIMPL back over them.
#define UNKNOWN_OF(Obj, table)                                  \
    (table).QueryInterface = &query<Obj, decltype(Obj::iface)>; \
    (table).AddRef = &add_ref<Obj, decltype(Obj::iface)>;       \
    (table).Release = &release<Obj, decltype(Obj::iface)>

// A host's handler: held with a reference, called through its vtable.
template <class H>
struct Held {
    H* p = nullptr;
    Held() = default;
    explicit Held(H* h) : p(h) {
        if (p) p->lpVtbl->AddRef(p);
    }
    // Each copy takes its own reference, through the constructor above. Vectors that grow and
    // lambdas that capture a handler copy it freely, and the handler lives as long as the last
    // copy.
    Held(const Held& o) : Held(o.p) {}
    Held& operator=(const Held& o) {
        // The old pointer moves into the local copy and is released when that goes out of scope.
        // The new one has its reference by then, so assigning an object to itself is harmless.
        Held copy(o);
        std::swap(p, copy.p);
        return *this;
    }
    ~Held() {
        if (p) p->lpVtbl->Release(p);
    }
};

// --- settings ---------------------------------------------------------------------------------------------

// The settings as the third version of their interface, which adds the browser's own keys.
struct Settings : Object<ICoreWebView2Settings3> {
    // Setting name to bool, filled by the put methods. A name the host has not set is absent, so
    // the logged document entry shows exactly what the host chose.
    json values = json::object();
};

// Writes the put and get pair of one setting, with the setting's own name as the key. A get before
// any put answers FALSE, whatever default the real runtime has.
#define SETTING(name)                                                            \
    table.put_##name = [](ICoreWebView2Settings3* p, BOOL v) -> HRESULT {        \
        self<Settings>(p)->values[#name] = v != FALSE;                           \
        return S_OK;                                                             \
    };                                                                           \
    table.get_##name = [](ICoreWebView2Settings3* p, BOOL* v) -> HRESULT {       \
        auto& values = self<Settings>(p)->values;                                \
        *v = values.contains(#name) && values[#name].get<bool>() ? TRUE : FALSE; \
        return S_OK;                                                             \
    }

// The table is built once, on first use, and shared by all Settings objects; the lambdas capture
// nothing and find their object through self. The other *_table functions follow the same pattern.
ICoreWebView2Settings3Vtbl* settings_table() {
    static ICoreWebView2Settings3Vtbl table = [] {
        ICoreWebView2Settings3Vtbl table;
        fill(table);
        UNKNOWN_OF(Settings, table);
        // Replaces the general QueryInterface, as the object answers to its base interfaces too.
        // One pointer serves for all of them because each later version's vtable begins with the
        // slots of the earlier one.
        table.QueryInterface = [](ICoreWebView2Settings3* p, REFIID iid, void** out) -> HRESULT {
            if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2Settings) ||
                IsEqualIID(iid, IID_ICoreWebView2Settings2) || IsEqualIID(iid, IID_ICoreWebView2Settings3)) {
                *out = p;
                p->lpVtbl->AddRef(p);
                return S_OK;
            }
            *out = nullptr;
            return E_NOINTERFACE;
        };
        SETTING(AreBrowserAcceleratorKeysEnabled);
        SETTING(IsScriptEnabled);
        SETTING(IsWebMessageEnabled);
        SETTING(AreDefaultScriptDialogsEnabled);
        SETTING(IsStatusBarEnabled);
        SETTING(AreDevToolsEnabled);
        SETTING(AreDefaultContextMenusEnabled);
        SETTING(AreHostObjectsAllowed);
        SETTING(IsZoomControlEnabled);
        SETTING(IsBuiltInErrorPageEnabled);
        return table;
    }();
    return &table;
}

// --- request, response, headers, deferral ------------------------------------------------------------------

struct Headers : Object<ICoreWebView2HttpRequestHeaders> {
    std::map<std::string, std::string> values;
};

ICoreWebView2HttpRequestHeadersVtbl* headers_table() {
    static ICoreWebView2HttpRequestHeadersVtbl table = [] {
        ICoreWebView2HttpRequestHeadersVtbl table;
        fill(table);
        UNKNOWN_OF(Headers, table);
        table.GetHeader = [](ICoreWebView2HttpRequestHeaders* p, LPCWSTR name, LPWSTR* value) -> HRESULT {
            auto& values = self<Headers>(p)->values;
            auto it = values.find(utf8(name));
            // The result pointer is left untouched here, so a caller must look at the HRESULT
            // before it reads the value.
            if (it == values.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            *value = co_string(it->second);
            return S_OK;
        };
        table.Contains = [](ICoreWebView2HttpRequestHeaders* p, LPCWSTR name, BOOL* has) -> HRESULT {
            *has = self<Headers>(p)->values.count(utf8(name)) ? TRUE : FALSE;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// Owns one reference to its content and one to its headers, given back when the last holder of the
// request lets go. A host that keeps the request past the handler therefore keeps the body as
// well.
struct Request : Object<ICoreWebView2WebResourceRequest> {
    std::string uri, method;
    // Null when a request has no body, as for the page's GETs; get_Content then succeeds with a
    // null stream.
    IStream* content = nullptr;
    Headers* headers = nullptr;
    ~Request() {
        if (content) IStream_Release(content);
        if (headers) headers->iface.lpVtbl->Release(&headers->iface);
    }
};

ICoreWebView2WebResourceRequestVtbl* request_table() {
    static ICoreWebView2WebResourceRequestVtbl table = [] {
        ICoreWebView2WebResourceRequestVtbl table;
        fill(table);
        UNKNOWN_OF(Request, table);
        table.get_Uri = [](ICoreWebView2WebResourceRequest* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<Request>(p)->uri);
            return S_OK;
        };
        table.get_Method = [](ICoreWebView2WebResourceRequest* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<Request>(p)->method);
            return S_OK;
        };
        table.get_Content = [](ICoreWebView2WebResourceRequest* p, IStream** v) -> HRESULT {
            *v = self<Request>(p)->content;
            // The caller gets a reference of its own. The stream itself is shared, so its read
            // position is shared too.
            if (*v) IStream_AddRef(*v);
            return S_OK;
        };
        table.get_Headers = [](ICoreWebView2WebResourceRequest* p,
                               ICoreWebView2HttpRequestHeaders** v) -> HRESULT {
            auto* h = self<Request>(p)->headers;
            *v = &h->iface;
            h->iface.lpVtbl->AddRef(&h->iface);
            return S_OK;
        };
        return table;
    }();
    return &table;
}

struct Response : Object<ICoreWebView2WebResourceResponse> {
    IStream* content = nullptr;
    int status = 0;
    std::string reason, headers;
    ~Response() {
        if (content) IStream_Release(content);
    }
};

ICoreWebView2WebResourceResponseVtbl* response_table() {
    static ICoreWebView2WebResourceResponseVtbl table = [] {
        ICoreWebView2WebResourceResponseVtbl table;
        fill(table);
        UNKNOWN_OF(Response, table);
        table.get_StatusCode = [](ICoreWebView2WebResourceResponse* p, int* v) -> HRESULT {
            *v = self<Response>(p)->status;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// Holds the rest of a request that the host answers later. The function keeps the Exchange alive,
// so the event arguments may be gone by the time the host completes it.
struct Deferral : Object<ICoreWebView2Deferral> {
    std::function<void()> completed;
};

ICoreWebView2DeferralVtbl* deferral_table() {
    static ICoreWebView2DeferralVtbl table = [] {
        ICoreWebView2DeferralVtbl table;
        fill(table);
        UNKNOWN_OF(Deferral, table);
        table.Complete = [](ICoreWebView2Deferral* p) -> HRESULT {
            // Moved out and then cleared, as a moved-from std::function has no promised state. A
            // second Complete finds it empty and gets E_UNEXPECTED instead of answering twice.
            auto done = std::move(self<Deferral>(p)->completed);
            self<Deferral>(p)->completed = nullptr;
            if (!done) return E_UNEXPECTED;
            // The answer is handled from the message loop, not inside the host's Complete call.
            // Since the function holds the Exchange, the host may release the deferral right after
            // this.
            later(std::move(done));
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// What the host answered a request, once it has (at once, or when its deferral completes).
struct Exchange {
    // Holds one reference, taken in put_Response and released by the destructor, so the response
    // outlives the arguments it was set on.
    Response* response = nullptr;
    // Tells request whether to report the answer itself once the handlers return, or to leave that
    // to the deferral.
    bool deferred = false;
    std::function<void(Response*)> answered;
    ~Exchange() {
        if (response) response->iface.lpVtbl->Release(&response->iface);
    }
};

// The exchange is shared with request and with any deferral, so a host may release these arguments
// before the answer is in.
struct ResourceArgs : Object<ICoreWebView2WebResourceRequestedEventArgs> {
    Request* request = nullptr;
    std::shared_ptr<Exchange> exchange;
    ~ResourceArgs() {
        if (request) request->iface.lpVtbl->Release(&request->iface);
    }
};

ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_table() {
    static ICoreWebView2WebResourceRequestedEventArgsVtbl table = [] {
        ICoreWebView2WebResourceRequestedEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(ResourceArgs, table);
        table.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* p,
                               ICoreWebView2WebResourceRequest** v) -> HRESULT {
            auto* r = self<ResourceArgs>(p)->request;
            *v = &r->iface;
            r->iface.lpVtbl->AddRef(&r->iface);
            return S_OK;
        };
        table.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* p,
                                ICoreWebView2WebResourceResponse* v) -> HRESULT {
            auto& ex = *self<ResourceArgs>(p)->exchange;
            // A response set earlier is given back first, so the last one set is the one that
            // counts.
            if (ex.response) ex.response->iface.lpVtbl->Release(&ex.response->iface);
            // Only responses the environment made: ours.
            ex.response = self<Response>(v);
            v->lpVtbl->AddRef(v);
            return S_OK;
        };
        table.GetDeferral = [](ICoreWebView2WebResourceRequestedEventArgs* p,
                               ICoreWebView2Deferral** v) -> HRESULT {
            auto ex = self<ResourceArgs>(p)->exchange;
            // Set while the handler is still running. When request sees it after the handlers
            // return, it leaves the answer to Complete; a host that never completes the deferral
            // keeps the page waiting.
            ex->deferred = true;
            auto* d = new Deferral;
            d->iface.lpVtbl = deferral_table();
            d->iid = &IID_ICoreWebView2Deferral;
            d->completed = [ex] {
                // Reads the response at completion time, so the host may set it any time between
                // GetDeferral and Complete. It is null if none was set.
                if (ex->answered) ex->answered(ex->response);
            };
            *v = &d->iface;
            return S_OK;
        };
        table.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs*,
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) -> HRESULT {
            *v = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// --- event arguments ---------------------------------------------------------------------------------------

struct MessageArgs : Object<ICoreWebView2WebMessageReceivedEventArgs> {
    // The source is the URI of the page at the moment of posting, which a host can compare with
    // the page it expects.
    std::string source, text;
};

ICoreWebView2WebMessageReceivedEventArgsVtbl* message_args_table() {
    static ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
        ICoreWebView2WebMessageReceivedEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(MessageArgs, table);
        table.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<MessageArgs>(p)->source);
            return S_OK;
        };
        table.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* p,
                                            LPWSTR* v) -> HRESULT {
            *v = co_string(self<MessageArgs>(p)->text);
            return S_OK;
        };
        // A text message as JSON is a quoted string, so {"move":true} arrives here as
        // "{\"move\":true}" and not as an object.
        table.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* p, LPWSTR* v) -> HRESULT {
            *v = co_string(json(self<MessageArgs>(p)->text).dump());
            return S_OK;
        };
        return table;
    }();
    return &table;
}

struct NavigationArgs : Object<ICoreWebView2NavigationStartingEventArgs> {
    std::string uri;
    // Starts as FALSE, so a navigation goes ahead unless a handler cancels it. The field is read
    // right after the handlers return.
    BOOL cancel = FALSE;
};

ICoreWebView2NavigationStartingEventArgsVtbl* navigation_args_table() {
    static ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
        ICoreWebView2NavigationStartingEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(NavigationArgs, table);
        table.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<NavigationArgs>(p)->uri);
            return S_OK;
        };
        table.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* p, BOOL* v) -> HRESULT {
            *v = self<NavigationArgs>(p)->cancel;
            return S_OK;
        };
        table.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* p, BOOL v) -> HRESULT {
            self<NavigationArgs>(p)->cancel = v;
            return S_OK;
        };
        table.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* v) -> HRESULT {
            *v = FALSE;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

struct NewWindowArgs : Object<ICoreWebView2NewWindowRequestedEventArgs> {
    std::string uri;
    // Stays FALSE unless the host claims the request; no window is opened either way, the value is
    // only logged.
    BOOL handled = FALSE;
};

ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_args_table() {
    static ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
        ICoreWebView2NewWindowRequestedEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(NewWindowArgs, table);
        table.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<NewWindowArgs>(p)->uri);
            return S_OK;
        };
        table.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* p, BOOL v) -> HRESULT {
            self<NewWindowArgs>(p)->handled = v;
            return S_OK;
        };
        table.get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* p, BOOL* v) -> HRESULT {
            *v = self<NewWindowArgs>(p)->handled;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

struct PermissionArgs : Object<ICoreWebView2PermissionRequestedEventArgs> {
    std::string uri;
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    // Left at DEFAULT when no handler decides, which the log tells apart from allow and deny.
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

ICoreWebView2PermissionRequestedEventArgsVtbl* permission_args_table() {
    static ICoreWebView2PermissionRequestedEventArgsVtbl table = [] {
        ICoreWebView2PermissionRequestedEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(PermissionArgs, table);
        table.get_Uri = [](ICoreWebView2PermissionRequestedEventArgs* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<PermissionArgs>(p)->uri);
            return S_OK;
        };
        table.get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* p,
                                      COREWEBVIEW2_PERMISSION_KIND* v) -> HRESULT {
            *v = self<PermissionArgs>(p)->kind;
            return S_OK;
        };
        table.get_IsUserInitiated = [](ICoreWebView2PermissionRequestedEventArgs*, BOOL* v) -> HRESULT {
            *v = TRUE;
            return S_OK;
        };
        table.put_State = [](ICoreWebView2PermissionRequestedEventArgs* p,
                             COREWEBVIEW2_PERMISSION_STATE v) -> HRESULT {
            self<PermissionArgs>(p)->state = v;
            return S_OK;
        };
        table.get_State = [](ICoreWebView2PermissionRequestedEventArgs* p,
                             COREWEBVIEW2_PERMISSION_STATE* v) -> HRESULT {
            *v = self<PermissionArgs>(p)->state;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

struct FailedArgs : Object<ICoreWebView2ProcessFailedEventArgs> {
    // The page's own process is the default; the crash action replaces it only for "browser" and
    // "gpu".
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
};

ICoreWebView2ProcessFailedEventArgsVtbl* failed_args_table() {
    static ICoreWebView2ProcessFailedEventArgsVtbl table = [] {
        ICoreWebView2ProcessFailedEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(FailedArgs, table);
        table.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* p,
                                         COREWEBVIEW2_PROCESS_FAILED_KIND* v) -> HRESULT {
            *v = self<FailedArgs>(p)->kind;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

struct KeyArgs : Object<ICoreWebView2AcceleratorKeyPressedEventArgs> {
    UINT key = 0;
    BOOL handled = FALSE;
};

// Every key is reported as a plain key down. The modifiers are not part of these arguments;
// press_key sets them in the thread's key state instead.
ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* key_args_table() {
    static ICoreWebView2AcceleratorKeyPressedEventArgsVtbl table = [] {
        ICoreWebView2AcceleratorKeyPressedEventArgsVtbl table;
        fill(table);
        UNKNOWN_OF(KeyArgs, table);
        table.get_KeyEventKind = [](ICoreWebView2AcceleratorKeyPressedEventArgs*,
                                    COREWEBVIEW2_KEY_EVENT_KIND* v) -> HRESULT {
            *v = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
            return S_OK;
        };
        table.get_VirtualKey = [](ICoreWebView2AcceleratorKeyPressedEventArgs* p, UINT* v) -> HRESULT {
            *v = self<KeyArgs>(p)->key;
            return S_OK;
        };
        table.get_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* p, BOOL* v) -> HRESULT {
            *v = self<KeyArgs>(p)->handled;
            return S_OK;
        };
        table.put_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* p, BOOL v) -> HRESULT {
            self<KeyArgs>(p)->handled = v;
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// The result carries one reference that the caller owns and must drop or hand to an owner. Only
// the address of the IID is kept, so it must be a global constant, as the IID_ names are. Use this
// for every object: a null vtable pointer would fail at the host's first call.
template <class Obj, class Table>
Obj* make(const Table* table, const IID& iid) {
    auto* o = new Obj;
    o->iface.lpVtbl = const_cast<Table*>(table);
    o->iid = &iid;
    return o;
}

// Gives back the reference make returned. The object lives on if the host took one of its own
// during the handler.
template <class Obj>
void drop(Obj* o) {
    o->iface.lpVtbl->Release(&o->iface);
}

// --- the core web view: the page it plays ------------------------------------------------------------------

constexpr const char* origin = "https://app.kiru.localhost";
constexpr const char* page_files[] = {"index.html", "vendor/markdown-it.js", "vendor/prism.js", "markdown.js",
                                      "app.js"};

struct Environment;
struct Controller;
// Declared ahead because the action runner is written before Controller is complete.
void press_key(Controller* c, const std::string& chord);

// The page being played: the handlers the host registered, the document it shows, and the place in
// the action script. It is used on the UI thread only; the await thread merely carries its
// pointer.
struct View : Object<ICoreWebView2> {
    Environment* environment = nullptr;
    Controller* controller = nullptr;  // the controller owns the view
    Settings* settings = nullptr;
    // Filters as the host gave them. Without a matching one, no request reaches the handlers.
    std::vector<std::string> filters;
    std::vector<Held<ICoreWebView2WebResourceRequestedEventHandler>> on_resource;
    std::vector<Held<ICoreWebView2WebMessageReceivedEventHandler>> on_message;
    std::vector<Held<ICoreWebView2NavigationStartingEventHandler>> on_navigation;
    std::vector<Held<ICoreWebView2NavigationStartingEventHandler>> on_frame_navigation;
    std::vector<Held<ICoreWebView2NewWindowRequestedEventHandler>> on_new_window;
    std::vector<Held<ICoreWebView2PermissionRequestedEventHandler>> on_permission;
    std::vector<Held<ICoreWebView2ProcessFailedEventHandler>> on_failed;
    // Kept as registered and never run: nothing here executes JavaScript. navigate logs a few
    // marks found in them.
    std::vector<std::string> scripts;
    std::string source;
    // Names the document in the URIs of its calls. navigate adds 1000 before each load, so the
    // first document uses 1767400001123.5 and the next 1767400002123.5.
    double session = 1767400000123.5;
    std::uint64_t next_call = 0;
    // Set at the first finished load. A reload must not start a second chain of actions beside the
    // one still going.
    bool script_ran = false;
    // Set by the controller's Close. Work queued earlier looks at it first and then does nothing.
    bool closed = false;
    HWND parent = nullptr;
    std::vector<json> actions;
    std::size_t next_action = 0;
};

// The view made last. page_proc has only a window handle to go by, and awaited compares with it to
// see whether the waiting page is still current.
View* the_view = nullptr;

// One request to the host, answered through `answered` (null response: the host gave none).
void request(View* v, const std::string& method, const std::string& uri, const std::string& body,
             std::function<void(Response*)> answered) {
    // The arguments will own this request, and the request its headers and body, so dropping the
    // arguments at the end frees all of them unless the host kept something.
    auto* r = make<Request>(request_table(), IID_ICoreWebView2WebResourceRequest);
    r->uri = uri;
    r->method = method;
    r->headers = make<Headers>(headers_table(), IID_ICoreWebView2HttpRequestHeaders);
    r->headers->values["Origin"] = origin;
    r->headers->values["Referer"] = v->source;
    // A POST gets a content stream even for an empty body, while a GET without a body has none.
    if (!body.empty() || method == "POST") {
        r->content =
            SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
    }
    auto* args = make<ResourceArgs>(resource_args_table(), IID_ICoreWebView2WebResourceRequestedEventArgs);
    args->request = r;
    args->exchange = std::make_shared<Exchange>();
    args->exchange->answered = std::move(answered);
    bool filtered = false;
    for (const auto& f : v->filters) {
        if (f.size() > 1 && f.back() == '*' && uri.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0)
            filtered = true;
    }
    if (filtered) {
        // The handlers run synchronously, so after this loop either a response is set, a deferral
        // was taken, or the host gave no answer.
        for (auto& h : v->on_resource) h.p->lpVtbl->Invoke(h.p, &v->iface, &args->iface);
    }
    // Taken before the drop, which may delete the arguments while the exchange is still needed for
    // the answer.
    auto ex = args->exchange;
    drop(args);
    // The answer at once. A request that no filter covers also comes through here, with a null
    // response. A deferred one is left alone, or it would be answered twice.
    if (!ex->deferred && ex->answered) ex->answered(ex->response);
}

void run_next_action(View* v);
void await_file(View* v, const std::string& name);

// Each action ends by queueing the next one, so the host's call stack unwinds between two actions
// and a long script does not nest.
void after_action(View* v) {
    later([v] { run_next_action(v); });
}

// Makes one bridge call in the page's wire form. With no args, the first call of the first
// document as ping goes to /call?s=1767400001123.5&n=0&c=ping&l=2&k=1&p=0 with the body {}. The
// script goes on only from the answer's callback.
void make_call(View* v, const std::string& command, const json& args) {
    const std::string body = args.dump();
    char session[64];
    std::snprintf(session, sizeof session, "%.1f", v->session);
    std::string encoded;
    // Unsigned, so that isalnum gets a value it accepts and %02X prints two digits for bytes of
    // 0x80 and above. A space becomes %20.
    for (unsigned char c : command) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    // The number is taken before the request goes out and is captured for the log, so an entry
    // keeps its own number however late the answer comes.
    const std::uint64_t n = v->next_call++;
    const std::string uri = std::string(origin) + "/call?s=" + session + "&n=" + std::to_string(n) +
                            "&c=" + encoded + "&l=" + std::to_string(body.size()) + "&k=1&p=0";
    request(v, "POST", uri, body, [v, command, n](Response* r) {
        json entry{{"kind", "call"}, {"command", command}, {"n", n}};
        if (!r) {
            entry["status"] = nullptr;
        } else {
            entry["status"] = r->status;
            entry["headers"] = r->headers;
            const std::string text = read_stream(r->content);
            // Parsed without exceptions; an answer that is not JSON is logged as plain text, so
            // the test can see what came instead.
            entry["body"] = json::parse(text, nullptr, false);
            if (entry["body"].is_discarded()) entry["body"] = text;
        }
        log(entry);
        after_action(v);
    });
}

void navigate(View* v, const std::string& uri, bool reload);

// Plays the load as a chain: a file is asked for only after the previous one was answered, at once
// or through a deferral. A missing response is logged with a null status and does not stop the
// chain.
void load_page(View* v) {
    // The engine asks for the document and then for what it names, in the order it names them.
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [v, step](std::size_t i) {
        // Past the last index the page counts as loaded. With five files, the steps 0 to 4 ask for
        // a file and step 5 ends the load.
        if (i == std::size(page_files)) {
            log({{"kind", "loaded"}, {"uri", v->source}});
            // Only the view's first load starts the actions; a later load just logs that it
            // finished.
            if (!v->script_ran) {
                v->script_ran = true;
                after_action(v);
            }
            return;
        }
        const std::string uri = std::string(origin) + "/" + page_files[i];
        request(v, "GET", uri, "", [v, step, i, uri](Response* r) {
            json entry{{"kind", "resource"}, {"uri", uri}};
            if (!r) {
                entry["status"] = nullptr;
            } else {
                // Length and hash are logged in place of the bytes, which is enough for a test to
                // compare a file with the one the build embeds.
                const std::string bytes = read_stream(r->content);
                entry["status"] = r->status;
                entry["headers"] = r->headers;
                entry["length"] = bytes.size();
                entry["fnv1a"] = fnv1a(bytes);
            }
            log(entry);
            // Through the queue, so that messages of the host get a turn between files and the
            // steps do not nest in one another.
            later([step, i] { (*step)(i + 1); });
        });
    };
    (*step)(0);
}

// Starts a navigation to `uri` as the engine would: the host may cancel it.
bool navigation_allowed(View* v, const std::string& uri, bool frame) {
    auto* args = make<NavigationArgs>(navigation_args_table(), IID_ICoreWebView2NavigationStartingEventArgs);
    args->uri = uri;
    // All handlers run even if an early one cancels, and a later one could clear the flag again;
    // the value left at the end decides.
    for (auto& h : frame ? v->on_frame_navigation : v->on_navigation)
        h.p->lpVtbl->Invoke(h.p, &v->iface, &args->iface);
    const bool cancelled = args->cancel != FALSE;
    drop(args);
    log({{"kind", frame ? "frame_navigation" : "navigation"}, {"uri", uri}, {"cancelled", cancelled}});
    return !cancelled;
}

// The host's own Navigate and Reload both end here, a reload being the same document loaded anew.
// A cancelled navigation changes nothing: source, session and call numbers stay those of the old
// document.
void navigate(View* v, const std::string& uri, bool) {
    if (!navigation_allowed(v, uri, false)) return;
    // Set before the files are requested, since request sends it as their Referer.
    v->source = uri;
    // A new document counts its calls from 0 again, under a new session, so the pair of session
    // and number does not repeat.
    v->next_call = 0;
    v->session += 1000;
    json scripts = json::array();
    for (const auto& s : v->scripts) {
        scripts.push_back({{"length", s.size()},
                           {"installs_bridge", s.find("function installBridge") != std::string::npos},
                           {"call_url", s.find("'https://app.kiru.localhost/call'") != std::string::npos},
                           {"post_message", s.find("chrome.webview") != std::string::npos}});
    }
    // Logged before the first file is asked for, with the settings as they stand now; what the
    // host sets later is not in this entry.
    log({{"kind", "document"}, {"uri", uri}, {"scripts", scripts}, {"settings", v->settings->values}});
    load_page(v);
}

// Delivers the text synchronously to every message handler, so whatever the host does in its
// handler has been done when this returns.
void post_message(View* v, const std::string& text) {
    auto* args = make<MessageArgs>(message_args_table(), IID_ICoreWebView2WebMessageReceivedEventArgs);
    args->source = v->source;
    args->text = text;
    for (auto& h : v->on_message) h.p->lpVtbl->Invoke(h.p, &v->iface, &args->iface);
    drop(args);
}

// Plays one action and returns. Apart from close, which ends the chain, each kind leads back here:
// directly through after_action, from an answer's callback, or through awaited.
void run_next_action(View* v) {
    if (v->closed) return;
    if (v->next_action >= v->actions.size()) {
        // The end is logged once: with three actions the index is 3 on the first visit and moves
        // to 4, which passes silently from then on. A run without actions logs no end.
        if (!v->actions.empty() && v->next_action == v->actions.size()) {
            ++v->next_action;
            log({{"kind", "script_done"}});
        }
        return;
    }
    // The index moves on before the action runs, so whatever calls back later continues with the
    // following one.
    const json action = v->actions[v->next_action++];
    if (action.contains("call")) {
        return make_call(v, action["call"].get<std::string>(), action.value("args", json::object()));
    }
    if (action.contains("navigate")) {
        const std::string uri = action["navigate"].get<std::string>();
        // Only the host's decision is tested here: no files are loaded and the session stays. An
        // allowed navigation of the page changes its source, one of a frame does not.
        if (navigation_allowed(v, uri, action.value("frame", false)) && !action.value("frame", false)) {
            v->source = uri;
        }
        return after_action(v);
    }
    if (action.contains("new_window")) {
        auto* args =
            make<NewWindowArgs>(new_window_args_table(), IID_ICoreWebView2NewWindowRequestedEventArgs);
        args->uri = action["new_window"].get<std::string>();
        // Logged after the handlers, as the handled flag is theirs to set.
        for (auto& h : v->on_new_window) h.p->lpVtbl->Invoke(h.p, &v->iface, &args->iface);
        log({{"kind", "new_window"}, {"uri", args->uri}, {"handled", args->handled != FALSE}});
        drop(args);
        return after_action(v);
    }
    if (action.contains("permission")) {
        auto* args =
            make<PermissionArgs>(permission_args_table(), IID_ICoreWebView2PermissionRequestedEventArgs);
        const std::string kind = action["permission"].get<std::string>();
        // A name other than microphone and camera is asked as geolocation, while the log keeps the
        // name from the script. That gives a test a permission of another kind.
        args->kind = kind == "microphone" ? COREWEBVIEW2_PERMISSION_KIND_MICROPHONE
                     : kind == "camera"   ? COREWEBVIEW2_PERMISSION_KIND_CAMERA
                                          : COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION;
        args->uri = action.value("uri", v->source);
        for (auto& h : v->on_permission) h.p->lpVtbl->Invoke(h.p, &v->iface, &args->iface);
        const char* state = args->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
                            : args->state == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                                                : "default";
        log({{"kind", "permission"}, {"permission", kind}, {"uri", args->uri}, {"state", state}});
        drop(args);
        return after_action(v);
    }
    if (action.contains("message")) {
        post_message(v, action["message"].get<std::string>());
        log({{"kind", "message_sent"}});
        return after_action(v);
    }
    if (action.contains("fetch")) {
        const std::string uri = action["fetch"].get<std::string>();
        // Takes the same way as the page's files, so a URI outside the host's filters is logged
        // with a null status. The next action waits for the answer.
        return request(
            v, action.value("method", "GET"), uri, action.value("body", ""), [v, uri](Response* r) {
                json entry{{"kind", "fetch"}, {"uri", uri}, {"status", r ? json(r->status) : json(nullptr)}};
                if (r) entry["body"] = read_stream(r->content);
                log(entry);
                after_action(v);
            });
    }
    if (action.contains("crash")) {
        auto* args = make<FailedArgs>(failed_args_table(), IID_ICoreWebView2ProcessFailedEventArgs);
        // A value that is not a string, such as true, means the page's renderer and is logged as
        // "page".
        const std::string which = action["crash"].is_string() ? action["crash"].get<std::string>() : "page";
        if (which == "browser") args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
        if (which == "gpu") args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED;
        // Logged before the handlers run, so that what the host does about it, such as closing the
        // controller, follows it in the log.
        log({{"kind", "crashed"}, {"process", which}});
        for (auto& h : v->on_failed) h.p->lpVtbl->Invoke(h.p, &v->iface, &args->iface);
        drop(args);
        return after_action(v);
    }
    if (action.contains("key")) {
        press_key(v->controller, action["key"].get<std::string>());
        return after_action(v);
    }
    if (action.contains("close")) {
        // Close goes to the top-level window and not to the page's parent, which may be a child.
        // It is posted, so the host handles it in its own loop after this returns; no further
        // action follows.
        HWND top = GetAncestor(v->parent, GA_ROOT);
        log({{"kind", "closing"}});
        PostMessageW(top ? top : v->parent, WM_CLOSE, 0, 0);
        return;
    }
    if (action.contains("await")) {
        // Returns with nothing queued. The thread's message brings the script back through
        // awaited.
        return await_file(v, action["await"].get<std::string>());
    }
    // An unknown kind is logged and skipped, so a misspelt action shows in the log and does not
    // stall the script.
    log({{"kind", "unknown_action"}, {"action", action}});
    after_action(v);
}

// The test's go-ahead: a file beside the log, looked for whenever the folder changes (and every quarter of a
// second besides, should a change made from outside Wine go unnoticed), on a thread of its own so that the
// program runs on meanwhile.
void await_file(View* v, const std::string& name) {
    const char* log_path = std::getenv("KIRU_STANDIN_LOG");
    std::string folder = log_path ? log_path : ".";
    // For a log at C:/t/run.log the folder is C:/t and the file waited for is C:/t/<name>; a bare
    // run.log means the current folder.
    const auto slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    log({{"kind", "awaiting"}, {"name", name}});
    // The thread gets copies of the paths and otherwise only carries the view's pointer. It must
    // not call later, whose queue has no lock.
    std::thread([v, folder = wide(folder), path = wide(folder + "/" + name)] {
        const ULONGLONG deadline = GetTickCount64() + 120000;
        // Opened before the first look at the file, so a file that appears between a look and the
        // wait still signals the handle.
        HANDLE change = FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
        bool found = false;
        // The look comes before the time check: a file already there is found without waiting, and
        // one that came during the last wait still counts.
        while (!(found = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) break;
            // Never past the deadline: with 80 ms left it waits 80, otherwise 250. The check above
            // guarantees that now is below the deadline, so the unsigned subtraction cannot wrap.
            const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 250));
            // Without a notification handle the wait becomes plain polling at the same pace.
            if (change == INVALID_HANDLE_VALUE) {
                Sleep(step);
            } else if (WaitForSingleObject(change, step) == WAIT_OBJECT_0) {
                // Arms the handle for the next change; without it the handle would stay signalled
                // and the loop would spin.
                FindNextChangeNotification(change);
            }
        }
        if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
        // Posting is the way back to the UI thread; the outcome travels in wparam and the view in
        // lparam, as task_proc reads them.
        PostMessageW(task_window, awaited_message, found ? 1 : 0, reinterpret_cast<LPARAM>(v));
    }).detach();
}

// The script goes on after a timeout too; found: false in the log is how a test learns that the
// go-ahead did not come.
void awaited(View* v, bool found) {
    log({{"kind", "awaited"}, {"found", found}});
    // The page that waited, if it is still the one shown (a view made again plays no actions).
    if (v == the_view && !v->closed) run_next_action(v);
}

void load_actions(View* v) {
    // Once a run: a view made again (after the browser's process ended) does not play them again.
    static bool loaded = false;
    const char* path = std::getenv("KIRU_STANDIN_SCRIPT");
    if (!path || loaded) return;
    // Set before the file is read, so even a file that cannot be opened is tried only once.
    loaded = true;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        // Lines that are not valid JSON are dropped without a log entry, and blank ones are
        // skipped.
        json action = json::parse(line, nullptr, false);
        if (!action.is_discarded()) v->actions.push_back(std::move(action));
    }
}

// Shared by all add_ methods. The list takes a reference of its own, so the host may release its
// handler right after registering it.
template <class H>
HRESULT add_handler(std::vector<Held<H>>& list, H* handler, EventRegistrationToken* token) {
    if (!handler) return E_POINTER;
    list.emplace_back(handler);
    // The token is the position counted from 1. The remove_ methods keep the E_NOTIMPL slot, so
    // entries never leave a list and tokens within it stay distinct.
    if (token) token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
}

ICoreWebView2Vtbl* view_table() {
    static ICoreWebView2Vtbl table = [] {
        ICoreWebView2Vtbl table;
        fill(table);
        UNKNOWN_OF(View, table);
        table.get_Settings = [](ICoreWebView2* p, ICoreWebView2Settings** v) -> HRESULT {
            auto* s = self<View>(p)->settings;
            *v = reinterpret_cast<ICoreWebView2Settings*>(&s->iface);
            s->iface.lpVtbl->AddRef(&s->iface);
            return S_OK;
        };
        table.get_Source = [](ICoreWebView2* p, LPWSTR* v) -> HRESULT {
            *v = co_string(self<View>(p)->source);
            return S_OK;
        };
        // Returns before anything happens, like the runtime's method. The URI is copied out, as
        // the host's string need not outlive the call, and closed is looked at when the task runs
        // and not now.
        table.Navigate = [](ICoreWebView2* p, LPCWSTR uri) -> HRESULT {
            auto* v = self<View>(p);
            std::string target = utf8(uri);
            later([v, target] {
                if (!v->closed) navigate(v, target, false);
            });
            return S_OK;
        };
        table.Reload = [](ICoreWebView2* p) -> HRESULT {
            auto* v = self<View>(p);
            // The address is taken now, so a reload loads the page shown at the time of the call.
            std::string target = v->source;
            later([v, target] {
                if (!v->closed) navigate(v, target, true);
            });
            return S_OK;
        };
        table.AddWebResourceRequestedFilter = [](ICoreWebView2* p, LPCWSTR uri,
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
            self<View>(p)->filters.push_back(utf8(uri));
            log({{"kind", "filter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
            return S_OK;
        };
        table.add_WebResourceRequested = [](ICoreWebView2* p,
                                            ICoreWebView2WebResourceRequestedEventHandler* h,
                                            EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_resource, h, t);
        };
        table.add_WebMessageReceived = [](ICoreWebView2* p, ICoreWebView2WebMessageReceivedEventHandler* h,
                                          EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_message, h, t);
        };
        table.add_NavigationStarting = [](ICoreWebView2* p, ICoreWebView2NavigationStartingEventHandler* h,
                                          EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_navigation, h, t);
        };
        table.add_FrameNavigationStarting = [](ICoreWebView2* p,
                                               ICoreWebView2NavigationStartingEventHandler* h,
                                               EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_frame_navigation, h, t);
        };
        table.add_NewWindowRequested = [](ICoreWebView2* p, ICoreWebView2NewWindowRequestedEventHandler* h,
                                          EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_new_window, h, t);
        };
        table.add_PermissionRequested = [](ICoreWebView2* p, ICoreWebView2PermissionRequestedEventHandler* h,
                                           EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_permission, h, t);
        };
        table.add_ProcessFailed = [](ICoreWebView2* p, ICoreWebView2ProcessFailedEventHandler* h,
                                     EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<View>(p)->on_failed, h, t);
        };
        // Only keeps the text and reports success later from the queue. The id is the same for
        // every script. A null completion handler is allowed.
        table.AddScriptToExecuteOnDocumentCreated =
            [](ICoreWebView2* p, LPCWSTR script,
               ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
            auto* v = self<View>(p);
            v->scripts.push_back(utf8(script));
            Held<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> held(handler);
            later([held] {
                if (held.p) held.p->lpVtbl->Invoke(held.p, S_OK, L"1");
            });
            return S_OK;
        };
        // Logs the script and runs nothing; completion comes later with the result null. Scripts
        // in the form of the host's events are logged as kind emit, with the event and payload
        // taken apart.
        table.ExecuteScript = [](ICoreWebView2* p, LPCWSTR script,
                                 ICoreWebView2ExecuteScriptCompletedHandler* handler) -> HRESULT {
            auto* v = self<View>(p);
            const std::string text = utf8(script);
            json entry{{"kind", "script"}, {"script", text}};
            // The host's events: window.__kiruEmit && window.__kiruEmit(<event>,<payload>)
            const std::string head = "window.__kiruEmit && window.__kiruEmit(";
            if (text.rfind(head, 0) == 0 && text.size() > head.size() && text.back() == ')') {
                // What stands between the call's brackets is a list of two JSON values. Wrapped in
                // [ ], the arguments "probe-event",{"n":1} parse as an array of two, with no need
                // to look for the comma between them.
                const std::string inner = text.substr(head.size(), text.size() - head.size() - 1);
                json both = json::parse("[" + inner + "]", nullptr, false);
                // If anything does not fit, the entry stays a plain script with its full text, so
                // a malformed event is visible in the log.
                if (!both.is_discarded() && both.is_array() && both.size() == 2 && both[0].is_string()) {
                    entry = {
                        {"kind", "emit"}, {"event", both[0]}, {"payload", both[1]}, {"source", v->source}};
                }
            }
            log(entry);
            Held<ICoreWebView2ExecuteScriptCompletedHandler> held(handler);
            later([held] {
                if (held.p) held.p->lpVtbl->Invoke(held.p, S_OK, L"null");
            });
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// --- controller and environment ----------------------------------------------------------------------------

struct Controller : Object<ICoreWebView2Controller> {
    View* view = nullptr;
    RECT bounds{};
    BOOL visible = TRUE;
    double zoom = 1.0;
    HWND child = nullptr;
    std::vector<Held<ICoreWebView2AcceleratorKeyPressedEventHandler>> on_key;
    ~Controller() {
        // Gives back the reference from make; the view lives on if the host still holds one from
        // get_CoreWebView2.
        if (view) drop(view);
    }
};

ICoreWebView2ControllerVtbl* controller_table() {
    static ICoreWebView2ControllerVtbl table = [] {
        ICoreWebView2ControllerVtbl table;
        fill(table);
        UNKNOWN_OF(Controller, table);
        table.get_CoreWebView2 = [](ICoreWebView2Controller* p, ICoreWebView2** v) -> HRESULT {
            auto* view = self<Controller>(p)->view;
            if (!view) return E_UNEXPECTED;
            *v = &view->iface;
            view->iface.lpVtbl->AddRef(&view->iface);
            return S_OK;
        };
        table.put_Bounds = [](ICoreWebView2Controller* p, RECT r) -> HRESULT {
            auto* c = self<Controller>(p);
            c->bounds = r;
            // A RECT holds edges while MoveWindow takes a size: from 0, 40, 800, 640 the child
            // becomes 800 wide and 600 high at 0, 40.
            if (c->child) MoveWindow(c->child, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
            log({{"kind", "bounds"},
                 {"left", r.left},
                 {"top", r.top},
                 {"right", r.right},
                 {"bottom", r.bottom}});
            return S_OK;
        };
        table.get_Bounds = [](ICoreWebView2Controller* p, RECT* r) -> HRESULT {
            *r = self<Controller>(p)->bounds;
            return S_OK;
        };
        table.put_IsVisible = [](ICoreWebView2Controller* p, BOOL v) -> HRESULT {
            auto* c = self<Controller>(p);
            c->visible = v;
            // SW_SHOWNA shows the child without activating it.
            if (c->child) ShowWindow(c->child, v ? SW_SHOWNA : SW_HIDE);
            return S_OK;
        };
        table.get_IsVisible = [](ICoreWebView2Controller* p, BOOL* v) -> HRESULT {
            *v = self<Controller>(p)->visible;
            return S_OK;
        };
        table.get_ZoomFactor = [](ICoreWebView2Controller* p, double* v) -> HRESULT {
            *v = self<Controller>(p)->zoom;
            return S_OK;
        };
        table.put_ZoomFactor = [](ICoreWebView2Controller* p, double v) -> HRESULT {
            self<Controller>(p)->zoom = v;
            log({{"kind", "zoom"}, {"factor", v}});
            return S_OK;
        };
        table.MoveFocus = [](ICoreWebView2Controller*, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
            return S_OK;
        };
        table.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
        table.add_AcceleratorKeyPressed = [](ICoreWebView2Controller* p,
                                             ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                             EventRegistrationToken* t) -> HRESULT {
            return add_handler(self<Controller>(p)->on_key, h, t);
        };
        table.Close = [](ICoreWebView2Controller* p) -> HRESULT {
            auto* c = self<Controller>(p);
            // Marked before the window goes, so queued navigations and actions find the view
            // closed and stop.
            if (c->view) c->view->closed = true;
            if (c->child) DestroyWindow(c->child);
            // Cleared so that bounds or visibility set after Close, or a second Close, do not
            // touch a destroyed window.
            c->child = nullptr;
            log({{"kind", "controller_closed"}});
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// A key pressed while the page has the keyboard, as the runtime hands accelerator keys to the host:
// "ctrl+plus", "ctrl+minus", "ctrl+0", "ctrl+alt+plus", "plus". The modifiers are this thread's key state
// while the host looks.
void press_key(Controller* c, const std::string& chord) {
    BYTE saved[256];
    // The real state is kept and also used as the base, so keys that are actually down stay down
    // for the host, and everything can be put back afterwards.
    GetKeyboardState(saved);
    BYTE state[256];
    std::memcpy(state, saved, sizeof state);
    std::string key = chord;
    // Strips one modifier from the front of the chord and marks its key as down; 0x80 is the bit
    // that GetKeyState reports as pressed.
    auto take = [&](const char* prefix, int vk) {
        const std::size_t n = std::strlen(prefix);
        if (key.rfind(prefix, 0) == 0) {
            key = key.substr(n);
            state[vk] = 0x80;
            return true;
        }
        return false;
    };
    // Repeats until no prefix fits, so the order of modifiers is free. From ctrl+alt+plus it takes
    // ctrl+, then alt+, and leaves plus.
    while (take("ctrl+", VK_CONTROL) || take("alt+", VK_MENU) || take("shift+", VK_SHIFT)) {
    }
    auto* args = make<KeyArgs>(key_args_table(), IID_ICoreWebView2AcceleratorKeyPressedEventArgs);
    // Any name other than plus, minus and 0 is sent as F5.
    args->key = key == "plus" ? VK_OEM_PLUS : key == "minus" ? VK_OEM_MINUS : key == "0" ? '0' : VK_F5;
    // The handlers run on this thread between the two calls, so GetKeyState in the host sees the
    // chord. Restoring must follow at once, or later input would seem to have the modifiers held.
    SetKeyboardState(state);
    for (auto& h : c->on_key) h.p->lpVtbl->Invoke(h.p, &c->iface, &args->iface);
    SetKeyboardState(saved);
    // Logged after the handlers, so the zoom shown is the one the host set in answer to the key.
    log({{"kind", "key"}, {"key", chord}, {"handled", args->handled != FALSE}, {"zoom", c->zoom}});
    drop(args);
}

// The page's area takes the pointer as the page would: a press with the main button posts the page's ask to
// move the window (webview2_channel.js does so for a press in a drag area; the host checks the place
// itself).
WNDPROC static_proc = nullptr;

// Replaces the STATIC control's procedure. The control is made with SS_NOTIFY; without it the
// pointer would pass through to the parent and no press would arrive. Other messages go to the
// control's old procedure.
LRESULT CALLBACK page_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_LBUTTONDOWN && the_view && !the_view->closed) {
        // The coordinates are cast to short because they are signed 16-bit values and may be
        // negative.
        log({{"kind", "press"},
             {"x", static_cast<short>(LOWORD(lparam))},
             {"y", static_cast<short>(HIWORD(lparam))}});
        post_message(the_view, R"({"move":true})");
        return 0;
    }
    return CallWindowProcW(static_proc, hwnd, message, wparam, lparam);
}

struct Environment : Object<ICoreWebView2Environment> {};

ICoreWebView2EnvironmentVtbl* environment_table() {
    static ICoreWebView2EnvironmentVtbl table = [] {
        ICoreWebView2EnvironmentVtbl table;
        fill(table);
        UNKNOWN_OF(Environment, table);
        table.CreateCoreWebView2Controller =
            [](ICoreWebView2Environment* p, HWND parent,
               ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
            // A bad parent is refused at once through the return value, and the handler is then
            // not called.
            if (!IsWindow(parent)) return E_INVALIDARG;
            Held<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> held(handler);
            auto* env = self<Environment>(p);
            later([env, parent, held] {
                auto* c = make<Controller>(controller_table(), IID_ICoreWebView2Controller);
                auto* v = make<View>(view_table(), IID_ICoreWebView2);
                v->environment = env;
                v->parent = parent;
                v->settings = make<Settings>(settings_table(), IID_ICoreWebView2Settings3);
                // The view is fully wired, with settings, actions, controller and page window,
                // before the handler is invoked, because the host may use all of it inside that
                // call.
                load_actions(v);
                c->view = v;
                v->controller = c;
                // The page's area: a child window of its own, as the runtime's is.
                c->child = CreateWindowExW(0, L"STATIC", L"standin page", WS_CHILD | WS_VISIBLE | SS_NOTIFY,
                                           0, 0, 0, 0, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
                // The old procedure must be kept for the messages page_proc passes on.
                static_proc = reinterpret_cast<WNDPROC>(
                    SetWindowLongPtrW(c->child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&page_proc)));
                the_view = v;
                log({{"kind", "controller"}});
                held.p->lpVtbl->Invoke(held.p, S_OK, &c->iface);
                drop(c);
            });
            return S_OK;
        };
        table.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                             LPCWSTR reason, LPCWSTR headers,
                                             ICoreWebView2WebResourceResponse** out) -> HRESULT {
            auto* r = make<Response>(response_table(), IID_ICoreWebView2WebResourceResponse);
            r->content = content;
            // The response takes its own reference, which its destructor releases; the host may
            // let go of its stream right after this call.
            if (content) IStream_AddRef(content);
            r->status = status;
            r->reason = utf8(reason);
            r->headers = utf8(headers);
            *out = &r->iface;
            return S_OK;
        };
        table.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* v) -> HRESULT {
            *v = co_string("131.0.2903.40 stand-in");
            return S_OK;
        };
        return table;
    }();
    return &table;
}

// Reads one text option through the getter it is given. A getter that fails is logged as (failed),
// which keeps it apart from an option that is set but empty.
std::string option(ICoreWebView2EnvironmentOptions* options,
                   HRESULT(STDMETHODCALLTYPE* get)(ICoreWebView2EnvironmentOptions*, LPWSTR*)) {
    LPWSTR value = nullptr;
    if (!options || !get || FAILED(get(options, &value))) return "(failed)";
    std::string text = utf8(value);
    // The getter hands over ownership of the string, so it is freed here after the copy.
    CoTaskMemFree(value);
    return text;
}

}  // namespace

// The export the host calls first, and the start of the whole chain: environment, controller,
// Navigate, the page's files, then the actions. The arguments are logged before anything else, so
// a run set to fail shows them too.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    log({{"kind", "environment"},
         {"browser_folder", browser_folder ? json(utf8(browser_folder)) : json(nullptr)},
         {"user_data", user_data_folder ? json(utf8(user_data_folder)) : json(nullptr)},
         {"version", options ? json(option(options, options->lpVtbl->get_TargetCompatibleBrowserVersion))
                             : json(nullptr)},
         {"arguments",
          options ? json(option(options, options->lpVtbl->get_AdditionalBrowserArguments)) : json(nullptr)}});
    // KIRU_STANDIN_FAIL=<hresult>: the runtime is there but refuses, as a broken installation does.
    if (const char* fail = std::getenv("KIRU_STANDIN_FAIL")) {
        // Base 0 accepts both hex and decimal. 0x80004005 is read as 2147500037 and becomes a
        // negative HRESULT, which FAILED recognises.
        const HRESULT hr = static_cast<HRESULT>(std::strtoul(fail, nullptr, 0));
        Held<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
        // The failure arrives through the handler, later and with a null environment, while the
        // call itself returns S_OK; the host has to deal with it there.
        later([held, hr] { held.p->lpVtbl->Invoke(held.p, hr, nullptr); });
        return S_OK;
    }
    Held<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
    later([held] {
        auto* env = make<Environment>(environment_table(), IID_ICoreWebView2Environment);
        held.p->lpVtbl->Invoke(held.p, S_OK, &env->iface);
        // As with the controller, the host keeps the environment only if it took a reference
        // during the handler.
        drop(env);
    });
    return S_OK;
}
