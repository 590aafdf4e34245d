#include "gateway/inprocess/winhttp_fetch.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "codec/ascii.hpp"
#include "gateway/core/log.hpp"
#include "gateway/translation/upstream_errors.hpp"
#include "gateway/upstream/fetch.hpp"
#include "support/win32/handle.hpp"
#include "support/win32/text.hpp"

namespace kiru::gateway::inprocess {

namespace {

constexpr DWORD read_size = 64 * 1024;

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : h(handle) {}
    ~InternetHandle() { reset(); }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    void reset() {
        if (h) WinHttpCloseHandle(std::exchange(h, nullptr));
    }
};

// WinHTTP's own words for its errors, in English as libsoup's are; the system's text for the rest.
std::string error_text(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Could not connect: the connection was refused or could not be made";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "The connection to the server was reset or ended";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Cannot resolve the server's name";
        case ERROR_WINHTTP_TIMEOUT:
            return "The request timed out";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "The server's TLS certificate could not be verified";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server's answer could not be read";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "Operation was cancelled";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_INVALID_URL:
            return "The address cannot be read";
        default:
            break;
    }
    std::string text = win32::system_text(code);
    return text;
}

bool trusted_sid(PSID sid, PSID self) {
    if (self && EqualSid(sid, self)) return true;
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinLocalServiceSid) ||
           IsWellKnownSid(sid, WinNetworkServiceSid);
}

std::vector<BYTE> token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return {};
    std::vector<BYTE> data(size);
    if (!GetTokenInformation(token, TokenUser, data.data(), size, &size)) return {};
    return data;
}

PortOwner owner_of_process(DWORD pid, PSID self) {
    // The idle process and the kernel's (whose HTTP server answers for whichever user registered a URL).
    if (pid == 0 || pid == 4) return PortOwner::unknown;
    if (pid == GetCurrentProcessId()) return PortOwner::trusted;
    win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return PortOwner::unknown;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return PortOwner::unknown;
    win32::UniqueHandle token(raw);
    auto user = token_user(token.get());
    if (user.empty()) return PortOwner::unknown;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    return trusted_sid(sid, self) ? PortOwner::trusted : PortOwner::stranger;
}

template <class Table, class Row>
std::vector<DWORD> listeners(ULONG family, std::uint16_t port) {
    std::vector<DWORD> pids;
    DWORD size = 0;
    std::vector<BYTE> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size ? size : sizeof(Table));
        size = static_cast<DWORD>(buffer.size());
        result = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR) return pids;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const Row& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) pids.push_back(row.dwOwningPid);
    }
    return pids;
}

}  // namespace

PortOwner owner_of_port(std::uint16_t port) {
    std::vector<DWORD> pids = listeners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port);
    for (DWORD pid : listeners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port))
        pids.push_back(pid);
    if (pids.empty()) return PortOwner::none;
    HANDLE raw = nullptr;
    std::vector<BYTE> self;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        win32::UniqueHandle token(raw);
        self = token_user(token.get());
    }
    PSID self_sid = self.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(self.data())->User.Sid;
    PortOwner seen = PortOwner::trusted;
    for (DWORD pid : pids) {
        PortOwner one = owner_of_process(pid, self_sid);
        if (one == PortOwner::stranger) return one;
        if (one == PortOwner::unknown) seen = one;
    }
    return seen;
}

// The sessions every request shares; a request holds them until its handle has closed.
struct WinHttpFetch::Sessions {
    InternetHandle proxied;
    InternetHandle direct;
    // The extra root, when the build names one.
    PCCERT_CONTEXT extra_root = nullptr;
    // Where WinHTTP's threads hand what happened; nothing once the fetch has gone (its loop may go next).
    std::mutex loop_mutex;
    Loop* loop = nullptr;
    void post(const char* where, std::function<void()> task) {
        std::lock_guard lock(loop_mutex);
        if (loop) loop->post(where, std::move(task));
    }
    ~Sessions() {
        proxied.reset();
        direct.reset();
        if (extra_root) CertFreeCertificateContext(extra_root);
    }
};

namespace {

// Where a request's reads are asked for, on a thread of the request's own. WinHTTP's asynchronous calls
// return at once on Windows; Wine's read of a chunked body whose bytes are buffered goes on to read the next
// chunk's size from the socket in the caller's thread, and asked from the loop it would hold the loop until
// the server writes again.
class Caller {
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> calls;
        bool closed = false;
    };

  public:
    Caller() : state_(std::make_shared<State>()) {
        std::thread([state = state_] {
            while (true) {
                std::function<void()> call;
                {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->closed || !state->calls.empty(); });
                    if (state->calls.empty()) return;  // closed, and the last call made
                    call = std::move(state->calls.front());
                    state->calls.pop_front();
                }
                try {
                    call();
                } catch (...) {
                }
            }
        }).detach();
    }
    // The calls not yet made are dropped and `last` is made after the one under way, on the same thread, so
    // that no call is made with a handle already closed (whose value WinHTTP may have given to another
    // request); then the thread ends. It waits for nobody.
    void close_with(std::function<void()> last) {
        std::lock_guard lock(state_->mutex);
        state_->calls.clear();
        state_->calls.push_back(std::move(last));
        state_->closed = true;
        state_->wake.notify_one();
    }
    ~Caller() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake.notify_one();
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    void call(std::function<void()> call) {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(std::move(call));
        state_->wake.notify_one();
    }

  private:
    std::shared_ptr<State> state_;
};

// One request, shared by its Call (the loop's side), WinHTTP's callback (through the handle's context, until
// the handle has closed) and the tasks the callback posts. Fields the callback touches are marked.
struct Request : std::enable_shared_from_this<Request> {
    std::shared_ptr<Request> self() { return shared_from_this(); }
    std::shared_ptr<WinHttpFetch::Sessions> sessions;
    HINTERNET connect = nullptr;  // loop
    HINTERNET handle = nullptr;   // loop
    std::string body;             // read by WinHTTP until the request is sent
    std::wstring headers;
    std::vector<char> buffer = std::vector<char>(read_size);  // WinHTTP writes a read's bytes here
    bool verify_extra_root = false;                           // set before the request is sent
    std::atomic<bool> refused_certificate{false};             // callback
    // The loop's side.
    HttpEvents events;
    HttpPeer peer;
    bool dropped = false;
    bool paused = false;
    bool held = false;     // paused with no read under way: resume starts the next
    bool reading = false;  // a read is under way
    bool told_connected = false;
    bool ended = false;  // the body was read to its end, or the request failed

    std::unique_ptr<Caller> caller = std::make_unique<Caller>();  // the loop's; dropped with the call

    void post(const char* where, std::function<void(Request&)> task, const std::shared_ptr<Request>& self) {
        sessions->post(where, [self, task = std::move(task)] {
            if (!self->dropped && !self->ended) task(*self);
        });
    }

    // A WinHTTP call that may read from the socket, made on the request's own thread; a refusal comes back to
    // the loop as the request's failure.
    void ask(std::function<BOOL(HINTERNET)> call, const std::shared_ptr<Request>& self) {
        caller->call([self, h = handle, call = std::move(call)] {
            if (call(h)) return;
            const DWORD error = GetLastError();
            self->post(
                "a request failed",
                [error](Request& r) {
                    r.reading = false;
                    r.fail(HttpFailure{error_text(error), error == ERROR_WINHTTP_OPERATION_CANCELLED, false});
                },
                self);
        });
    }

    template <class Slot, class... Args>
    void emit(Slot HttpEvents::*slot, Args&&... args) {
        auto event = events.*slot;  // a copy: the event may drop the call, and its events with it
        if (event) event(std::forward<Args>(args)...);
    }

    void fail(HttpFailure failure) {
        ended = true;
        emit(&HttpEvents::on_failed, std::move(failure));
    }

    void read_on() {
        if (dropped || ended || reading) return;
        if (paused) {
            held = true;
            return;
        }
        reading = true;
        // How much has come first, then that much: a read for more than has come would wait for the rest.
        ask([](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); }, self());
    }

    void available(DWORD bytes) {
        if (bytes == 0) {
            reading = false;
            ended = true;
            emit(&HttpEvents::on_end);
            return;
        }
        const DWORD size = std::min<DWORD>(bytes, static_cast<DWORD>(buffer.size()));
        char* into = buffer.data();
        ask([into, size](HINTERNET h) { return WinHttpReadData(h, into, size, nullptr); }, self());
    }

    void got_head() {
        HttpHead head;
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return fail(HttpFailure{error_text(GetLastError()), false, false});
        head.status = static_cast<int>(status);
        size = 0;
        WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                            &size, WINHTTP_NO_HEADER_INDEX);
        // A head of more than a megabyte is no answer of a model's server.
        if (size > 0 && size <= (1u << 20)) {
            std::wstring raw(size / sizeof(wchar_t), L'\0');
            if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                    raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
                raw.resize(size / sizeof(wchar_t));
                std::string text = win32::to_utf8(raw);
                std::size_t at = text.find("\r\n");  // the status line
                while (at != std::string::npos) {
                    std::size_t start = at + 2;
                    at = text.find("\r\n", start);
                    std::string_view line(text.data() + start,
                                          (at == std::string::npos ? text.size() : at) - start);
                    std::size_t colon = line.find(':');
                    if (line.empty() || colon == std::string_view::npos) continue;
                    std::string_view value = line.substr(colon + 1);
                    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                        value.remove_prefix(1);
                    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
                }
            }
        }
        emit(&HttpEvents::on_head, std::move(head));
        read_on();
    }

    void got_bytes(std::string bytes) {
        reading = false;
        if (bytes.empty()) {
            ended = true;
            emit(&HttpEvents::on_end);
            return;
        }
        emit(&HttpEvents::on_piece, std::string_view(bytes));
        read_on();
    }
};

using Box = std::shared_ptr<Request>;

// Whether the server's chain ends in the build's extra root and is right for the host. The system's own roots
// were not enough (WinHTTP was told to let an unknown root through so that this can be asked).
bool chain_ends_in_extra_root(HINTERNET handle, PCCERT_CONTEXT root) {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server)
        return false;
    bool ok = false;
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (extra && CertAddCertificateContextToStore(extra, root, CERT_STORE_ADD_ALWAYS, nullptr)) {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain) && chain) {
            const DWORD errors = chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_UNTRUSTED_ROOT;
            const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
            const bool rooted =
                simple && simple->cElement > 0 &&
                CertCompareCertificate(X509_ASN_ENCODING,
                                       simple->rgpElement[simple->cElement - 1]->pCertContext->pCertInfo,
                                       root->pCertInfo);
            if (errors == CERT_TRUST_NO_ERROR && rooted) {
                // The name and the rest of TLS's rules, the root aside.
                wchar_t host[256] = {};
                DWORD host_size = sizeof host;
                WinHttpQueryOption(handle, WINHTTP_OPTION_URL, host, &host_size);
                URL_COMPONENTS parts{};
                parts.dwStructSize = sizeof parts;
                wchar_t name[256] = {};
                parts.lpszHostName = name;
                parts.dwHostNameLength = 255;
                WinHttpCrackUrl(host, 0, 0, &parts);
                SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
                ssl.cbSize = sizeof ssl;
                ssl.dwAuthType = AUTHTYPE_SERVER;
                ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
                ssl.pwszServerName = name;
                CERT_CHAIN_POLICY_PARA policy{};
                policy.cbSize = sizeof policy;
                policy.pvExtraPolicyPara = &ssl;
                CERT_CHAIN_POLICY_STATUS status{};
                status.cbSize = sizeof status;
                ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                     status.dwError == 0;
            }
            CertFreeCertificateChain(chain);
        }
    }
    if (extra) CertCloseStore(extra, 0);
    CertFreeCertificateContext(server);
    return ok;
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (!context) return;
    auto* box = reinterpret_cast<Box*>(context);
    try {
        const Box& self = *box;
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
                // Connected, nothing of the request written yet: where a certificate from the extra root is
                // checked, and a failed one stops the request before its key leaves.
                if (self->verify_extra_root && self->sessions->extra_root &&
                    !chain_ends_in_extra_root(handle, self->sessions->extra_root)) {
                    self->refused_certificate = true;
                    WinHttpCloseHandle(handle);
                    return;
                }
                self->post(
                    "a request's connection",
                    [](Request& r) {
                        if (r.told_connected) return;
                        r.told_connected = true;
                        r.emit(&HttpEvents::on_connected);
                    },
                    self);
                break;
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
                self->post(
                    "a request sent",
                    [](Request& r) {
                        if (!r.told_connected) {
                            r.told_connected = true;
                            r.emit(&HttpEvents::on_connected);
                            if (r.dropped || r.ended) return;
                        }
                        r.emit(&HttpEvents::on_request_sent);
                        if (r.dropped || r.ended) return;
                        if (!WinHttpReceiveResponse(r.handle, nullptr))
                            r.fail(HttpFailure{error_text(GetLastError()), false, false});
                    },
                    self);
                break;
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                self->post(
                    "an answer's head", [](Request& r) { r.got_head(); }, self);
                break;
            case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
                const DWORD bytes = info ? *static_cast<const DWORD*>(info) : 0;
                self->post(
                    "an answer's bytes come", [bytes](Request& r) { r.available(bytes); }, self);
                break;
            }
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
                std::string bytes(static_cast<const char*>(info), length);
                self->post(
                    "reading an answer",
                    [bytes = std::move(bytes)](Request& r) mutable { r.got_bytes(std::move(bytes)); }, self);
                break;
            }
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
                const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
                const DWORD error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
                self->post(
                    "a request failed",
                    [error](Request& r) {
                        r.reading = false;
                        r.fail(HttpFailure{error_text(error), error == ERROR_WINHTTP_OPERATION_CANCELLED,
                                           false});
                    },
                    self);
                break;
            }
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
                if (self->refused_certificate) {
                    self->post(
                        "a certificate refused",
                        [](Request& r) {
                            r.handle = nullptr;
                            r.fail(HttpFailure{error_text(ERROR_WINHTTP_SECURE_FAILURE), false, false});
                        },
                        self);
                }
                delete box;
                break;
            }
            default:
                break;
        }
    } catch (...) {
        // Nothing may unwind into WinHTTP; a task that could not be posted is a request that never ends,
        // which the exchange's own clocks end.
    }
}

class WinHttpCall final : public HttpFetch::Call {
  public:
    explicit WinHttpCall(Box request) : request_(std::move(request)) {}
    ~WinHttpCall() override {
        Request& r = *request_;
        r.dropped = true;
        r.events = {};
        // Closing the handle gives up whatever is under way; unless the body was read to its end, its
        // connection goes with it, and the server sees the question withdrawn.
        r.caller->close_with(
            [handle = std::exchange(r.handle, nullptr), connect = std::exchange(r.connect, nullptr)] {
                if (handle) WinHttpCloseHandle(handle);
                if (connect) WinHttpCloseHandle(connect);
            });
        r.caller.reset();
    }
    void pause() override { request_->paused = true; }
    void resume() override {
        Request& r = *request_;
        r.paused = false;
        if (!r.held) return;
        r.held = false;
        r.read_on();
    }
    HttpPeer peer() const override { return request_->peer; }

  private:
    Box request_;
};

// A request that ends before it is sent: its failure comes from the loop, never from inside start().
std::unique_ptr<HttpFetch::Call> failed_at_once(const std::shared_ptr<WinHttpFetch::Sessions>& sessions,
                                                HttpEvents events, HttpFailure failure, HttpPeer peer = {}) {
    auto request = std::make_shared<Request>();
    request->sessions = sessions;
    request->events = std::move(events);
    request->peer = std::move(peer);
    request->post(
        "a request that could not start",
        [failure = std::move(failure)](Request& r) mutable { r.fail(std::move(failure)); }, request);
    return std::make_unique<WinHttpCall>(std::move(request));
}

HINTERNET open_session(const std::wstring& agent, bool direct) {
    if (direct)
        return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    // The system's proxy settings, automatic ones included; before Windows 8.1 the one set for WinHTTP.
    HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session)
        session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    return session;
}

PCCERT_CONTEXT certificate_from_pem(const std::string& pem) {
    if (pem.empty()) return nullptr;
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
        return nullptr;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
        return nullptr;
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
}

}  // namespace

WinHttpFetch::WinHttpFetch(Loop& loop, WinHttpOptions options)
    : loop_(loop), sessions_(std::make_shared<Sessions>()) {
    sessions_->loop = &loop_;
    const std::wstring agent = win32::to_wide(options.user_agent);
    sessions_->proxied.h = open_session(agent, false);
    sessions_->direct.h = open_session(agent, true);
    for (HINTERNET session : {sessions_->proxied.h, sessions_->direct.h}) {
        if (!session) continue;
        WinHttpSetStatusCallback(session, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
        // Many questions stream at once to one host.
        DWORD conns = 64;
        WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof conns);
    }
    sessions_->extra_root = certificate_from_pem(options.extra_root_pem);
    if (!options.extra_root_pem.empty() && !sessions_->extra_root)
        log_line(
            "kiru-gateway: the build's extra root certificate cannot be read; only the system's are trusted");
}

WinHttpFetch::~WinHttpFetch() {
    std::lock_guard lock(sessions_->loop_mutex);
    sessions_->loop = nullptr;
}

std::unique_ptr<HttpFetch::Call> WinHttpFetch::start(HttpRequest request, HttpEvents events) {
    const std::wstring url = win32::to_wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        DWORD(-1);
    if (request.url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
        parts.dwHostNameLength == 0) {
        HttpFailure failure;
        failure.bad_url = true;
        failure.message = "The address cannot be read";
        return failed_at_once(sessions_, std::move(events), std::move(failure));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : L"");
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool loopback = is_loopback_url(request.url);

    HttpPeer peer;
    if (loopback) {
        std::string where = win32::to_utf8(host);
        if (where.find(':') != std::string::npos && !where.starts_with('[')) where = "[" + where + "]";
        peer.where = where + ":" + std::to_string(parts.nPort);
    }
    if (request.peer == Peer::found) {
        // Whoever answers on a port merely tried gets no key, whatever the caller put on the request.
        std::erase_if(request.headers,
                      [](const auto& h) { return codec::ascii_iequals(h.first, "Authorization"); });
        // Only a server of this machine is found by looking; its listener's owner is told before anything is
        // sent, and anyone but a trusted owner gets nothing.
        PortOwner owner = loopback ? owner_of_port(parts.nPort) : PortOwner::unknown;
        if (owner == PortOwner::none) {
            // Nobody listens: the connection would be refused, and is said to be so without trying.
            return failed_at_once(sessions_, std::move(events),
                                  HttpFailure{error_text(ERROR_WINHTTP_CANNOT_CONNECT), false, false},
                                  std::move(peer));
        }
        if (owner != PortOwner::trusted) {
            peer.refused = true;
            HttpFailure failure;
            failure.cancelled = true;
            failure.message = owner == PortOwner::stranger
                                  ? peer.where + " is run by another user; nothing was sent to it"
                                  : refusal_text(peer);
            log_line(failure.message);
            return failed_at_once(sessions_, std::move(events), std::move(failure), std::move(peer));
        }
    }

    HINTERNET session = loopback ? sessions_->direct.h : sessions_->proxied.h;
    auto r = std::make_shared<Request>();
    r->sessions = sessions_;
    r->events = std::move(events);
    r->peer = std::move(peer);
    r->body = std::move(request.body);
    auto fail_now = [&](DWORD error) {
        if (r->handle) WinHttpCloseHandle(std::exchange(r->handle, nullptr));
        if (r->connect) WinHttpCloseHandle(std::exchange(r->connect, nullptr));
        return failed_at_once(sessions_, std::move(r->events), HttpFailure{error_text(error), false, false},
                              r->peer);
    };
    if (!session) return fail_now(GetLastError());
    r->connect = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
    if (!r->connect) return fail_now(GetLastError());
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    r->handle = WinHttpOpenRequest(r->connect, win32::to_wide(request.method).c_str(), path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   secure ? WINHTTP_FLAG_SECURE : 0);
    if (!r->handle) return fail_now(GetLastError());
    // From here the callback holds the request until the handle has closed.
    auto* box = new Box(r);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(box);
    if (!WinHttpSetOption(r->handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        delete box;
        return fail_now(GetLastError());
    }
    // The key goes nowhere a server points to.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(r->handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(r->handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    // WinHTTP's own clocks would cut a model that thinks for minutes: the gateway keeps its own per request.
    WinHttpSetTimeouts(r->handle, 0, 0, 0, 0);
    if (!request.reuse_connection && !r->body.empty()) {
        // A request with a body that is not safe to send twice goes on a connection of its own.
        DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(r->handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
    }
    if (secure && sessions_->extra_root) {
        // Roots the system does not know are let through to the callback, which takes only the extra one.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(r->handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        r->verify_extra_root = true;
    }
    for (const auto& [name, value] : request.headers) {
        // A header that would break the request's head is not sent.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        r->headers += win32::to_wide(name + ": " + value + "\r\n");
    }
    if (!request.content_type.empty() || !r->body.empty()) {
        if (!request.content_type.empty())
            r->headers += win32::to_wide("Content-Type: " + request.content_type + "\r\n");
    }
    Request& sent = *r;
    if (!WinHttpSendRequest(
            sent.handle, sent.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : sent.headers.c_str(),
            sent.headers.empty() ? 0 : DWORD(-1),
            sent.body.empty() ? WINHTTP_NO_REQUEST_DATA : sent.body.data(),
            static_cast<DWORD>(sent.body.size()), static_cast<DWORD>(sent.body.size()), context))
        return fail_now(GetLastError());
    return std::make_unique<WinHttpCall>(std::move(r));
}

}  // namespace kiru::gateway::inprocess
