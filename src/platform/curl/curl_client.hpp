#pragma once
// HttpClient over libcurl: one worker thread runs a curl multi loop that carries every request at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/http.hpp"

namespace kiru::platform {

struct CurlOptions {
    // Trusted roots (PEM). The program passes the bundle compiled into it; the system store is not read.
    std::string ca_pem;
    // Connecting, TLS handshake included, must finish within this time.
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer is given up when no byte has moved, either way, for this long.
    std::chrono::milliseconds idle_timeout{120'000};
    // A larger response body is answered like one that broke off.
    size_t max_body = size_t{64} << 20;
    // Set: every request goes through a Unix socket instead of to its URL's host, and never through a proxy.
    // Asked on the client's worker before each request, so that the socket's folder is checked each time:
    // the socket's path; nothing when there is nothing to connect to (answered like a refused connection,
    // "error sending request for url (...)"); or why the socket must not be used (that text is the failed
    // request's description).
    std::function<Result<std::optional<std::string>>()> unix_socket;
};

class CurlClient final : public HttpClient {
  public:
    explicit CurlClient(CurlOptions options);
    // Stops the worker. Requests still in flight are dropped unanswered, so destroy the client only when none
    // is (the program never destroys it: it ends with _Exit and leaves the worker to the kernel).
    ~CurlClient() override;

    void post(std::string url, std::string content_type, std::string body, Done done) override;
    void post_streaming(std::string url, std::string content_type, std::string body, BodySink sink, Done done,
                        std::shared_ptr<HttpCancel> cancel) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The roots compiled into the program: Debian's ca-certificates bundle, plus the build's extra CA file.
std::string_view embedded_ca_bundle();

}  // namespace kiru::platform
