/*
 * Makes throwaway certificates with the openssl tool and serves HTTP or HTTPS from them on the
 * loopback interface or a Unix socket. An acceptor thread hands an accepted socket to a thread of
 * its own, where a Connection wraps it and the test's handler drives it. Requests that are read go
 * through record() into a list the test can copy, clear or wait on. One mutex guards that list,
 * the open descriptors and the stop flag, and one condition variable announces changes to waiters.
 * Destruction sets the flag, shuts the sockets down to wake blocked threads, then joins them.
 */
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>

namespace kiru::testing {

namespace {

void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lives as a static in test_pki, so the folders go at normal process exit. The error_code overload
// keeps a failed removal from throwing out of the destructor.
struct PkiStore {
    std::mutex mutex;
    std::map<std::string, TestPki> made;
    ~PkiStore() {
        std::error_code ec;
        for (auto& [name, pki] : made) std::filesystem::remove_all(pki.dir, ec);
    }
};

TestPki make_pki(const std::string& name) {
    std::string templ = (std::filesystem::temp_directory_path() / "kiru-pki-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so from here on templ holds the real folder's path.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    TestPki p;
    p.dir = templ;
    p.ca_pem_path = p.dir + "/ca.pem";
    p.server_cert_path = p.dir + "/server.pem";
    p.server_key_path = p.dir + "/server.key";
    // -nodes leaves the private keys unencrypted, so the server can load its key without a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30";
    run_or_throw("openssl req -x509 " + ec + " -keyout " + p.dir + "/ca.key -out " + p.ca_pem_path +
                 " -subj '/CN=Kiru " + name + " test CA' -addext basicConstraints=critical,CA:TRUE" +
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
    run_or_throw(
        "openssl req -x509 " + ec + " -CA " + p.ca_pem_path + " -CAkey " + p.dir + "/ca.key -keyout " +
        p.server_key_path + " -out " + p.server_cert_path +
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:example.invalid" +
        " -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth");
    p.ca_pem = read_file(p.ca_pem_path);
    return p;
}

// Binds to the first free port of the range; listen or not is the caller's.
// `reuse`: SO_REUSEADDR, for a server's listening socket. Linux lets another socket with SO_REUSEADDR bind a
// port whose sockets all have it and none listens: a reserved port that never listens must go without it, or
// a server of a test running beside this one may take it over.
int bind_in_range(int first, int last, int* port, bool reuse) {
    // Tries the ports in ascending order, on loopback only. *port is written only on success; -1
    // means that no socket could be made or that the whole range was taken.
    for (int candidate = first; candidate <= last; ++candidate) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        int one = 1;
        if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(candidate));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            *port = candidate;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

std::string lower(std::string s) {
    // Takes unsigned char because std::tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

const TestPki& test_pki(const std::string& name) {
    static PkiStore store;
    // Held while the certificates are made, so two threads asking for the same name share one set.
    // The returned reference stays good after unlocking: a std::map doesn't move its elements when
    // others are added. If make_pki throws, nothing is stored and the next call tries again.
    std::lock_guard lock(store.mutex);
    auto it = store.made.find(name);
    if (it == store.made.end()) it = store.made.emplace(name, make_pki(name)).first;
    return it->second;
}

ReservedPort::~ReservedPort() {
    if (fd >= 0) ::close(fd);
}

// Null when no port of the range could be bound; otherwise the port stays reserved for as long as
// the caller keeps the result.
std::unique_ptr<ReservedPort> reserve_refusing_port(int first, int last) {
    // A bound socket that never listens: the port stays ours and connections to it are refused.
    auto r = std::make_unique<ReservedPort>();
    r->fd = bind_in_range(first, last, &r->port, false);
    if (r->fd < 0) return nullptr;
    return r;
}

// The comparison is exact and read_request stores names in lower case, so ask for
// "content-length", not "Content-Length". With duplicates the first one wins.
std::string Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return "";
}

Connection::Connection(TlsServer& server, int fd) : server_(server), fd_(fd) {}

Connection::~Connection() {
    // The SSL object goes before its descriptor. SSL_set_fd doesn't hand over ownership of the
    // socket, so it is closed separately.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::handshake() {
    if (!server_.ctx_) return true;
    // A second call reports the first result: ssl_ is set after success and null after failure, so
    // a failed handshake is not tried again on the same socket.
    if (handshaken_) return ssl_ != nullptr;
    handshaken_ = true;
    ssl_ = SSL_new(server_.ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    return true;
}

// Positive is a byte count; callers take zero or less as the end of the connection, whether it was
// closed or failed.
int Connection::read_some(char* buf, int size) {
    if (ssl_) return SSL_read(ssl_, buf, size);
    return static_cast<int>(::recv(fd_, buf, static_cast<size_t>(size), 0));
}

bool Connection::read_request(Request& out) {
    if (!handshake()) return false;
    char buf[65536];
    size_t end;
    // pending_ outlives the call: a read may bring more than one request's bytes, and what is left
    // over is where the next call starts.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        int n = read_some(buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
    out = Request{};
    out.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);

    std::istringstream lines(out.head);
    std::string line;
    std::getline(lines, line);
    std::istringstream request_line(line);
    request_line >> out.method >> out.target;
    size_t length = 0;
    // getline removes only the "\n", so the blank line that ends the head shows up as "\r".
    while (std::getline(lines, line) && line != "\r") {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-length") length = std::stoull(value);
        out.headers.emplace_back(std::move(name), std::move(value));
    }
    // Part of the body may have arrived with the head. With Content-Length 5 and "helloGET"
    // pending, nothing more is read, the body is "hello" and "GET" stays for the next request.
    // Without the header the length is 0 and the body empty.
    while (pending_.size() < length) {
        int n = read_some(buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
    out.completed = std::chrono::steady_clock::now();
    out.body = pending_.substr(0, length);
    pending_.erase(0, length);
    // Recorded before the handler gets to answer, so a client that has its response can count on
    // the request being in requests().
    server_.record(out);
    return true;
}

bool Connection::write(std::string_view bytes) {
    if (!handshake()) return false;
    while (!bytes.empty()) {
        // Pieces of at most 1 MiB keep the size within the int that SSL_write takes. A call may
        // send less than asked; the loop goes on from what was sent.
        size_t size = std::min<size_t>(bytes.size(), 1 << 20);
        int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(size))
                     : static_cast<int>(::send(fd_, bytes.data(), size, MSG_NOSIGNAL));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// extra_headers is pasted in as it is, so each line in it must bring its own "\r\n".
bool Connection::respond(int status, std::string_view body, std::string_view extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    head += extra_headers;
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return write(head) && write(body);
}

// Only shuts the socket down. The descriptor stays open until the destructor, so its number can't
// be reused while open_fds_ still lists it.
void Connection::close() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::tunnel_to(int port) {
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (peer >= 0) ::close(peer);
        return false;
    }
    // Bytes the client sent right behind the CONNECT head are already in pending_; they must reach
    // the peer before anything read later.
    bool ok = pending_.empty() || ::send(peer, pending_.data(), pending_.size(), MSG_NOSIGNAL) >= 0;
    pending_.clear();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {peer, POLLIN, 0}};
    char buf[65536];
    while (ok && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2 && ok; ++i) {
            if (!fds[i].revents) continue;
            // A hang-up or error also sets revents; recv then gives zero or less and ends the
            // tunnel. Stopping the server ends it the same way, by shutting fd_ down.
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            ok = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
    }
    ::close(peer);
    return true;
}

void Connection::hold() {
    std::unique_lock lock(server_.mutex_);
    // record() notifies this variable too, so the predicate sends the thread back to sleep until
    // the server really stops.
    server_.changed_.wait(lock, [&] { return server_.stopping_; });
}

TlsServer::TlsServer(Handler handler, int first_port, int last_port, const std::string& pki)
    : handler_(std::move(handler)) {
    // SSL_write sends without MSG_NOSIGNAL, so the signal is ignored for the whole process.
    std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test
    const TestPki& certs = test_pki(pki);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("TLS set-up failed");
    }
    listen_in(first_port, last_port);
}

TlsServer::TlsServer(PlainHttp, Handler handler, int first_port, int last_port)
    : handler_(std::move(handler)) {
    std::signal(SIGPIPE, SIG_IGN);
    listen_in(first_port, last_port);
}

TlsServer::TlsServer(PlainHttp, Handler handler, UnixSocketPath where)
    : handler_(std::move(handler)), unix_path_(std::move(where.path)) {
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is copied without a terminator into a zeroed array; at least one byte must stay
    // zero to end it.
    if (unix_path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    unix_path_.copy(addr.sun_path, unix_path_.size());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("cannot listen on " + unix_path_);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

void TlsServer::listen_in(int first_port, int last_port) {
    // With SO_REUSEADDR, bind can succeed on a port where listen then fails because another socket
    // began listening. The search resumes after that port: if 8003 was bound but can't listen,
    // attempt becomes 8003 and the loop goes on at 8004.
    for (int attempt = first_port; attempt <= last_port; ++attempt) {
        listen_fd_ = bind_in_range(attempt, last_port, &port_, true);
        if (listen_fd_ < 0) break;
        if (::listen(listen_fd_, 64) == 0) break;
        ::close(listen_fd_);
        listen_fd_ = -1;
        attempt = port_;
    }
    if (listen_fd_ < 0) throw std::runtime_error("no free port to listen on");
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    {
        // The flag and the shutdowns share one locked section, so a connection is either listed
        // here and shut down, or seen by accept_loop after the flag is set and closed there.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined first, as it alone adds to threads_; after that the list can be
    // walked without the lock. The mutex must be free here, since the handler threads take it to
    // finish.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
    if (ctx_) SSL_CTX_free(ctx_);
}

void TlsServer::accept_loop() {
    while (true) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            if (stopping_) return;
            continue;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] {
            {
                Connection conn(*this, fd);
                // An exception leaving a thread's function would end the process; here it ends
                // just this connection.
                try {
                    handler_(conn);
                } catch (...) {
                }
                // Declared after conn, so the lock is released first and conn closes the
                // descriptor last. By then it is off the list, and the server's destructor can't
                // shut down an unrelated socket that got the same number.
                std::lock_guard lock(mutex_);
                open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
            }
        });
    }
}

void TlsServer::record(const Request& r) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
    }
    changed_.notify_all();
}

// Returns a copy, which the test can read while connections keep adding requests.
std::vector<Request> TlsServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TlsServer::forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Counts what is recorded since the last forget_requests(), not since this call. Stopping also
// ends the wait, hence the second comparison: the result is true only if the count was reached.
bool TlsServer::await_requests(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
        return requests_.size() >= count || stopping_;
    }) && requests_.size() >= count;
}

}  // namespace kiru::testing
