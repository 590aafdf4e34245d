#include "platform/curl/curl_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>

#include "base/handle.hpp"
#include "codec/url.hpp"

namespace kiru::platform {

namespace {

using Clock = std::chrono::steady_clock;

using EasyPtr = Handle<CURL, curl_easy_cleanup>;
using MultiPtr = Handle<CURLM, curl_multi_cleanup>;
using SlistPtr = Handle<curl_slist, curl_slist_free_all>;
using UrlPtr = Handle<CURLU, curl_url_cleanup>;
using CurlString = Handle<char, curl_free>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// The responses the client follows when they name a Location: libcurl follows every 3xx that does, not only
// 301, 302, 303, 307 and 308.
bool is_followed_redirect(long status) {
    return status >= 300 && status <= 399;
}

std::string for_url(std::string kind, const std::string& url) {
    return kind + " for url (" + url + ")";
}

struct Target {
    std::string scheme;  // lower case
    std::string host;
};

// Loopback by codec::is_loopback_host, applied to the host as libcurl's URL parser gives it (the one that
// connects): IPv4 in dotted form however the URL spelt it, IPv6 in brackets. libcurl answers localhost with
// loopback addresses itself.
using codec::is_loopback_host;

// `url` read as libcurl reads it, resolved against `base` when that is given (a Location may be relative).
std::optional<Target> parse_target(const std::string& url, const std::string* base = nullptr) {
    UrlPtr parsed(curl_url());
    if (!parsed) return std::nullopt;
    if (base && curl_url_set(parsed.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), base ? CURLU_ALLOW_SPACE : 0) != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    Target t;
    t.scheme = CurlString(raw).get();
    raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) t.host = CurlString(raw).get();
    return t;
}

// A request that cannot even be formed: not an absolute URL, not one of ours, or plain HTTP off this machine
// (the chat, screenshots included, would cross the network readable by anyone on the way).
std::optional<std::string> builder_error(const std::string& url) {
    auto target = parse_target(url);
    if (!target) return "builder error";
    bool plain_allowed = target->scheme == "http" && is_loopback_host(target->host);
    if (target->scheme != "https" && !plain_allowed) return for_url("builder error", url);
    return std::nullopt;
}

struct Transfer {
    std::string url;
    std::string body_type;
    std::string body;
    HttpClient::Done done;
    HttpClient::BodySink sink;  // takes a 2xx final response's body as it arrives; none: collected whole
    std::shared_ptr<HttpCancel> cancel;  // may be null
    bool loopback = false;               // the request goes to this machine, never through a proxy
    EasyPtr easy;
    SlistPtr headers;

    std::string response;
    size_t received = 0;         // body bytes of the response being read, collected or handed to the sink
    long head_status = 0;        // status line of the response being read
    bool head_location = false;  // that response names a Location
    bool final_head = false;     // the head of the response the client will not follow has ended
    bool too_large = false;
    bool redirect_refused = false;
    size_t max_body = 0;
    Clock::time_point last_activity;
    curl_off_t seen_up = 0, seen_down = 0;
};

std::string effective_url(const Transfer& t) {
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url && *url) return url;
    return t.url;
}

// The proxy choice is made once per transfer, by the first URL's host, so a redirect may not cross between
// this machine and the network: a hop to loopback would otherwise go through the proxy (which would reach its
// own loopback), a hop off it would bypass the proxy the user set. Schemes are left to
// CURLOPT_REDIR_PROTOCOLS_STR.
bool redirect_stays_on_its_side(const Transfer& t, std::string_view location) {
    while (!location.empty() && std::isspace(static_cast<unsigned char>(location.front())))
        location.remove_prefix(1);
    while (!location.empty() && std::isspace(static_cast<unsigned char>(location.back())))
        location.remove_suffix(1);
    if (location.empty()) return true;  // libcurl ignores an empty Location
    const std::string from = effective_url(t);
    auto target = parse_target(std::string(location), &from);
    if (!target) return false;
    if (target->scheme != "http" && target->scheme != "https") return true;
    return is_loopback_host(target->host) == t.loopback;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        t->head_status = 0;
        t->head_location = false;
        t->final_head = false;
        // Only the last response's body is the answer: whatever an earlier one sent (a redirect's own
        // page) goes.
        t->response.clear();
        t->received = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
                 ++i) {
                status = status * 10 + (line[i] - '0');
            }
            t->head_status = status;
        }
    } else if (starts_with_nocase(line, "location:")) {
        // libcurl ignores an empty Location, and then the response is the answer.
        t->head_location = line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos;
        if (is_followed_redirect(t->head_status) && !redirect_stays_on_its_side(*t, line.substr(9))) {
            t->redirect_refused = true;
            return 0;  // fails the transfer with CURLE_WRITE_ERROR before libcurl follows
        }
    } else if (line == "\r\n" || line == "\n") {
        // 1xx heads are interim; a redirect with a Location is followed, so its head is not the answer's.
        bool interim = t->head_status < 200;
        bool followed = is_followed_redirect(t->head_status) && t->head_location;
        t->final_head = !interim && !followed;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = Clock::now();
    if (!t->final_head) return n;  // the body of a redirect that is being followed
    if (t->received + n > t->max_body) {
        t->too_large = true;
        return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    t->received += n;
    if (t->sink && t->head_status >= 200 && t->head_status <= 299) {
        // Nothing may unwind through libcurl: a sink that throws fails the body like a cut connection.
        try {
            t->sink(std::string_view(data, n));
        } catch (...) {
            return 0;
        }
        return n;
    }
    if (t->response.empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && static_cast<size_t>(length) <= t->max_body) {
            t->response.reserve(static_cast<size_t>(length));
        }
    }
    t->response.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    if (down != t->seen_down || up != t->seen_up) {
        t->seen_down = down;
        t->seen_up = up;
        t->last_activity = Clock::now();
    }
    return 0;
}

HttpOutcome cancelled_outcome(const Transfer& t) {
    return {HttpOutcome::Stage::cancelled, t.final_head ? t.head_status : 0, {}, "cancelled"};
}

bool cancel_requested(const Transfer& t) {
    return t.cancel && t.cancel->requested();
}

HttpOutcome failure_outcome(const Transfer& t, CURLcode code) {
    HttpOutcome out;
    if (code == CURLE_TOO_MANY_REDIRECTS || t.redirect_refused) {
        out.description = for_url("error following redirect", effective_url(t));
    } else if (code == CURLE_URL_MALFORMAT) {
        out.description = "builder error";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        out.description = for_url("builder error", effective_url(t));
    } else if (t.final_head) {
        // Whatever went wrong (connection cut, time-out, body over the limit) went wrong in the body.
        out.stage = HttpOutcome::Stage::body_failed;
        out.status = t.head_status;
        out.description = "error decoding response body";
    } else {
        out.description = for_url("error sending request", effective_url(t));
    }
    return out;
}

}  // namespace

struct CurlClient::Impl {
    CurlOptions options;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
    std::once_flag started;
    std::thread worker;
    std::atomic<bool> stopping{false};
    MultiPtr multi;

    // Worker thread only.
    std::list<std::unique_ptr<Transfer>> active;

    void run();
    void start(std::unique_ptr<Transfer> t);
    void finish(std::list<std::unique_ptr<Transfer>>::iterator it, HttpOutcome outcome);
    int poll_timeout_ms();
};

void CurlClient::Impl::start(std::unique_ptr<Transfer> t) {
    if (cancel_requested(*t)) {
        auto done = std::move(t->done);
        done(cancelled_outcome(*t));
        return;
    }
    if (auto error = builder_error(t->url)) {
        HttpOutcome out;
        out.description = *error;
        auto done = std::move(t->done);
        done(std::move(out));
        return;
    }
    std::optional<std::string> unix_socket;
    if (options.unix_socket) {
        auto found = options.unix_socket();
        if (!found || !*found) {
            HttpOutcome out;
            out.description = found ? for_url("error sending request", t->url) : found.error();
            auto done = std::move(t->done);
            done(std::move(out));
            return;
        }
        unix_socket = std::move(found.value());
    }
    t->easy.reset(curl_easy_init());
    CURL* e = t->easy.get();
    if (!e) {
        HttpOutcome out;
        out.description = for_url("error sending request", t->url);
        auto done = std::move(t->done);
        done(std::move(out));
        return;
    }
    // Through the socket the request stays on this machine whatever its URL names.
    t->loopback = unix_socket || is_loopback_host(parse_target(t->url)->host);
    t->max_body = options.max_body;
    t->last_activity = Clock::now();

    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    if (unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, unix_socket->c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->loopback ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // One plain HTTP/1.1 exchange on a connection of its own, closed at the end: nothing survives a call.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);

    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Proxies come from the usual environment variables, which libcurl reads by default, except for this
    // machine: whatever http_proxy, ALL_PROXY or NO_PROXY say, the chat must not leave it on the way to a
    // local service. An empty CURLOPT_PROXY keeps libcurl from reading the variables at all; CURLOPT_NOPROXY
    // is not used for this because it replaces NO_PROXY instead of adding to it.
    if (t->loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");
    // A proxy's answer to CONNECT is not the service's response head, so keep it out of the header callback.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Only the roots we carry: no system bundle or directory.
    curl_blob ca{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));

    curl_slist* list = nullptr;
    list = curl_slist_append(list, ("content-type: " + t->body_type).c_str());
    // libcurl would send "Expect: 100-continue" before a large body and wait for the server's go-ahead.
    list = curl_slist_append(list, "Expect:");
    t->headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        HttpOutcome out;
        out.description = for_url("error sending request", t->url);
        auto done = std::move(t->done);
        done(std::move(out));
        return;
    }
    // Asked from any thread: the loop wakes and gives the transfer up at once rather than at its next byte.
    if (t->cancel) t->cancel->set_waker([m = multi.get()] { curl_multi_wakeup(m); });
    active.push_back(std::move(t));
    // A cancel that came before the waker was set has woken no one; the loop checks every transfer anyway.
}

void CurlClient::Impl::finish(std::list<std::unique_ptr<Transfer>>::iterator it, HttpOutcome outcome) {
    std::unique_ptr<Transfer> t = std::move(*it);
    active.erase(it);
    if (t->cancel) t->cancel->set_waker(nullptr);
    curl_multi_remove_handle(multi.get(), t->easy.get());
    t->easy.reset();  // closes the connection
    auto done = std::move(t->done);
    t.reset();  // the request body goes before the answer is worked out
    done(std::move(outcome));
}

int CurlClient::Impl::poll_timeout_ms() {
    long curl_ms = -1;
    curl_multi_timeout(multi.get(), &curl_ms);
    if (active.empty()) return 60'000;  // nothing to watch; a new request wakes the loop
    long ms = curl_ms < 0 ? 1000 : curl_ms;
    auto now = Clock::now();
    for (const auto& t : active) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->last_activity +
                                                                          options.idle_timeout - now);
        ms = std::min<long>(ms, std::max<long>(0, left.count() + 1));
    }
    return static_cast<int>(std::min<long>(ms, 1000));
}

void CurlClient::Impl::run() {
    while (!stopping.load()) {
        std::deque<std::unique_ptr<Transfer>> fresh;
        {
            std::lock_guard lock(mutex);
            fresh.swap(incoming);
        }
        for (auto& t : fresh) start(std::move(t));

        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURLcode code = msg->data.result;
            auto it = std::find_if(active.begin(), active.end(),
                                   [&](const auto& t) { return t->easy.get() == msg->easy_handle; });
            if (it == active.end()) continue;
            Transfer& t = **it;
            HttpOutcome out;
            if (code == CURLE_OK) {
                out.stage = HttpOutcome::Stage::answered;
                curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
                out.body = std::move(t.response);
            } else {
                out = failure_outcome(t, code);
            }
            finish(it, std::move(out));
        }

        auto now = Clock::now();
        for (auto it = active.begin(); it != active.end();) {
            auto next = std::next(it);
            if (cancel_requested(**it)) {
                finish(it, cancelled_outcome(**it));
            } else if (now - (*it)->last_activity >= options.idle_timeout) {
                finish(it, failure_outcome(**it, CURLE_OPERATION_TIMEDOUT));
            }
            it = next;
        }

        curl_multi_poll(multi.get(), nullptr, 0, poll_timeout_ms(), nullptr);
    }
}

CurlClient::CurlClient(CurlOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = std::move(options);
    impl_->multi.reset(curl_multi_init());
}

CurlClient::~CurlClient() {
    impl_->stopping = true;
    if (impl_->worker.joinable()) {
        curl_multi_wakeup(impl_->multi.get());
        impl_->worker.join();
    }
    for (auto& t : impl_->active) {
        if (t->cancel) t->cancel->set_waker(nullptr);
        curl_multi_remove_handle(impl_->multi.get(), t->easy.get());
    }
}

void CurlClient::post(std::string url, std::string content_type, std::string body, Done done) {
    post_streaming(std::move(url), std::move(content_type), std::move(body), nullptr, std::move(done),
                   nullptr);
}

void CurlClient::post_streaming(std::string url, std::string content_type, std::string body, BodySink sink,
                                Done done, std::shared_ptr<HttpCancel> cancel) {
    auto t = std::make_unique<Transfer>();
    t->url = std::move(url);
    t->body_type = std::move(content_type);
    t->body = std::move(body);
    t->done = std::move(done);
    t->sink = std::move(sink);
    t->cancel = std::move(cancel);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->incoming.push_back(std::move(t));
    }
    std::call_once(impl_->started,
                   [this] { impl_->worker = std::thread([impl = impl_.get()] { impl->run(); }); });
    curl_multi_wakeup(impl_->multi.get());
}

}  // namespace kiru::platform
