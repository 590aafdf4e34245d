#pragma once
// HttpFetch over WinHTTP, for the gateway's core inside kiru.exe. WinHTTP runs in its asynchronous mode: a
// request costs no thread of its own while a model thinks for minutes (sixty-four questions may stream at
// once), and closing a request's handle is WinHTTP's one documented way to give up an operation under way,
// which closes its connection. Its status callback, on WinHTTP's threads, only hands what happened to the
// loop; every WinHTTP call on a request is made from the loop.
//
// As on Linux: a server on this machine is reached directly, whatever the proxy settings say (a proxy would
// otherwise get the whole chat); other servers through the system's proxy settings. No redirect is followed.
// TLS is WinHTTP's, verified against the system's roots, and against one more root when the build names one
// (KIRU_EXTRA_CA_FILE). One session per kind keeps connections between requests. Loop thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "gateway/core/http_fetch.hpp"
#include "gateway/core/loop.hpp"

namespace kiru::gateway::inprocess {

struct WinHttpOptions {
    // A root trusted beside the system's (PEM, one certificate): a service with a private CA.
    std::string extra_root_pem;
    std::string user_agent = "kiru-gateway/1.0";
};

class WinHttpFetch final : public HttpFetch {
  public:
    // `loop` outlives this object and every call it starts.
    WinHttpFetch(Loop& loop, WinHttpOptions options = {});
    ~WinHttpFetch() override;
    WinHttpFetch(const WinHttpFetch&) = delete;
    WinHttpFetch& operator=(const WinHttpFetch&) = delete;

    std::unique_ptr<Call> start(HttpRequest request, HttpEvents events) override;

    struct Sessions;

  private:
    Loop& loop_;
    std::shared_ptr<Sessions> sessions_;
};

// Who listens on a TCP port of this machine, as the gateway trusts a server it found by looking (the user
// themself, or the system's own service accounts: LocalSystem, LocalService, NetworkService).
enum class PortOwner {
    trusted,
    stranger,  // another user's
    unknown,   // whose it is cannot be told (another user's process, the kernel's HTTP server)
    none,      // nobody listens
};
// Every listener on `port` (IPv4 and IPv6, any address) must be trusted for the port to be.
PortOwner owner_of_port(std::uint16_t port);

}  // namespace kiru::gateway::inprocess
