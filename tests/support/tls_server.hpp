#pragma once
// Real HTTPS on 127.0.0.1 for tests and benchmarks: a test CA made with the openssl tool, and a server whose
// every connection runs a handler of the test's own (answer, stall, cut off, redirect...). Each connection
// gets a thread; the server stops and joins them when destroyed. The same server speaks plain HTTP when
// asked, for local services and for a proxy, on a port or on a Unix socket.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace kiru::testing {

// Certificates made for this process, in a temporary folder: a CA, and a server certificate for 127.0.0.1,
// localhost and example.invalid (a name that reaches the server only through a test's proxy) signed by it.
struct TestPki {
    std::string dir;
    std::string ca_pem_path, server_cert_path, server_key_path;
    std::string ca_pem;  // the CA certificate's text
};
// Made once per process and per name ("trusted", "unknown", ...).
const TestPki& test_pki(const std::string& name = "trusted");

// The first port of `first`..`last` that nothing listens on, held bound (without listening) while the
// returned socket stays open, so a connection to it is refused.
struct ReservedPort {
    int fd = -1;
    int port = 0;
    ~ReservedPort();
};
std::unique_ptr<ReservedPort> reserve_refusing_port(int first, int last);

struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in the order sent
    std::string head;                                   // the request line and headers exactly as received
    std::string body;                                   // exactly as received
    std::chrono::steady_clock::time_point completed;    // when its last byte was read
    std::string header(const std::string& name) const;  // "" when absent
};

class TlsServer;

struct PlainHttp {};
inline constexpr PlainHttp plain_http{};

// Where a plain server listens instead of a port: a Unix socket at this path, made by the server and removed
// when it goes.
struct UnixSocketPath {
    std::string path;
};

class Connection {
  public:
    // Completes the TLS handshake (once) and reads one request: head, then a body of its Content-Length.
    // False when the client went away first.
    bool read_request(Request& out);
    bool write(std::string_view bytes);
    // Answers with a status, the given extra header lines and the body with its Content-Length.
    bool respond(int status, std::string_view body, std::string_view extra_headers = {});
    // Ends the TLS session (close_notify) and closes the connection.
    void close();
    // Waits until the server stops: a peer that accepted and never answers.
    void hold();
    bool handshake();
    // Connects to 127.0.0.1:port and passes bytes both ways until either side is done: the tunnel a proxy
    // opens for CONNECT. Plain servers only.
    bool tunnel_to(int port);

  private:
    friend class TlsServer;
    Connection(TlsServer& server, int fd);
    ~Connection();
    int read_some(char* buf, int size);
    TlsServer& server_;
    int fd_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    std::string pending_;
};

class TlsServer {
  public:
    using Handler = std::function<void(Connection&)>;
    // Listens on the first free port of first..last, with the named test certificate.
    TlsServer(Handler handler, int first_port, int last_port, const std::string& pki = "trusted");
    // The same without TLS.
    TlsServer(PlainHttp, Handler handler, int first_port, int last_port);
    // Plain HTTP on a Unix socket.
    TlsServer(PlainHttp, Handler handler, UnixSocketPath where);
    ~TlsServer();
    int port() const { return port_; }
    std::string base_url() const {
        if (!unix_path_.empty()) return "http://localhost";
        return (ctx_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
    }
    // Every request read so far, in arrival order.
    std::vector<Request> requests();
    void forget_requests();
    // Blocks until `count` requests have arrived (false after a generous deadline).
    bool await_requests(size_t count);

  private:
    friend class Connection;
    void listen_in(int first_port, int last_port);
    void accept_loop();
    void record(const Request& r);

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string unix_path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Request> requests_;
    std::vector<int> open_fds_;
    std::list<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace kiru::testing
