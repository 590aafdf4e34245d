#include "gateway/transport/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <gio/gunixsocketaddress.h>

#include "codec/url.hpp"
#include "support/posix/gateway_socket.hpp"
#include "support/posix/system_error.hpp"

namespace kiru::gateway {

namespace {

// GLib's default of 10 makes a burst of connections (or a moment without descriptors) cost the clients
// whole seconds of SYN retries; the kernel caps this at its own somaxconn.
constexpr int backlog = 4096;

std::string message_of(GError* raw) {
    glib::ErrorPtr error(raw);
    return error ? error->message : "unknown error";
}

std::optional<int> whole_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// systemd's socket activation: the listening sockets are fds 3 to 3 + count - 1.
Result<Listeners> from_systemd(int count) {
    Listeners out;
    for (int fd = 3; fd < 3 + count; ++fd) {
        // Inherited without it; a program the gateway started must not hold the user's socket.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        GError* raw = nullptr;
        glib::ObjectPtr<GSocket> socket(g_socket_new_from_fd(fd, &raw));
        if (!socket) return make_error("the socket systemd passed is unusable: " + message_of(raw));
        if (g_socket_get_socket_type(socket.get()) != G_SOCKET_TYPE_STREAM)
            return make_error("the socket systemd passed is not a stream socket (ListenStream=)");
        g_socket_set_blocking(socket.get(), FALSE);
        ListeningSocket l;
        glib::ObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
        if (local && G_IS_UNIX_SOCKET_ADDRESS(local.get())) {
            l.unix_socket = true;
            l.description =
                std::string("unix:") + g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(local.get()));
        } else if (local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
            // The socket's own address is the one clients name in Host, whatever the settings file says.
            auto* inet = G_INET_SOCKET_ADDRESS(local.get());
            glib::CharPtr host(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
            l.host = host.get();
            l.port = g_inet_socket_address_get_port(inet);
            l.loopback = codec::is_loopback_host(l.host);
            l.description = "http://" + codec::host_for_url(l.host) + ":" + std::to_string(l.port);
        } else {
            return make_error("the socket systemd passed is neither a Unix nor an IP socket");
        }
        l.socket = std::move(socket);
        out.sockets.push_back(std::move(l));
    }
    return out;
}

enum class Probe { listening, stale, failed };

// Whether a gateway answers on this socket: one that does keeps it; a socket nobody listens on is left over
// from a gateway that ended without removing it. Without waiting: a listener whose queue is full is still
// there.
Probe probe(const std::string& path, std::string& error) {
    posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = "cannot make a socket: " + posix::system_text(errno);
        return Probe::failed;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return Probe::listening;
    if (errno == EAGAIN || errno == EINPROGRESS) return Probe::listening;
    if (errno == ECONNREFUSED) return Probe::stale;
    error = "cannot tell whether another kiru-gateway listens on " + path + ": " + posix::system_text(errno);
    return Probe::failed;
}

Status open_unix(const Environment& env, Listeners& out) {
    const uid_t uid = ::geteuid();
    auto place = posix::gateway_socket(env("XDG_RUNTIME_DIR"), uid);
    if (!place) return Error{place.error()};
    auto folder = posix::make_socket_folder(*place, uid);
    if (!folder) return Error{folder.error()};
    // Two gateways starting at once must not both find the socket stale and replace each other's; the lock
    // goes with the folder's descriptor once the socket listens.
    if (::flock(folder->get(), LOCK_EX) != 0) return posix::system_error("cannot lock", place->folder, errno);
    const std::string& path = place->path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return make_error(path + " is there and is not a socket; remove it");
        std::string error;
        switch (probe(path, error)) {
            case Probe::listening:
                return make_error("another kiru-gateway already listens on " + path);
            case Probe::failed:
                return Error{error};
            case Probe::stale:
                if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                    return posix::system_error("cannot remove the stale socket", path, errno);
                break;
        }
    }
    GError* raw = nullptr;
    glib::ObjectPtr<GSocket> socket(
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &raw));
    if (!socket) return make_error("cannot make a socket: " + message_of(raw));
    glib::ObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
    if (!g_socket_bind(socket.get(), address.get(), FALSE, &raw))
        return make_error("cannot listen on " + path + ": " + message_of(raw));
    // The folder keeps everyone else out already; the socket is the user's alone too. Nobody can connect
    // before it listens.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return posix::system_error("cannot make private", path, err);
    }
    OwnSocketFile file(path, st.st_dev, st.st_ino);
    g_socket_set_listen_backlog(socket.get(), backlog);
    if (!g_socket_listen(socket.get(), &raw))
        return make_error("cannot listen on " + path + ": " + message_of(raw));
    g_socket_set_blocking(socket.get(), FALSE);
    out.files.push_back(std::move(file));
    out.own_folder = place->folder;
    ListeningSocket l;
    l.socket = std::move(socket);
    l.unix_socket = true;
    l.description = "unix:" + path;
    out.sockets.push_back(std::move(l));
    return {};
}

Status open_tcp(const Settings& settings, Listeners& out) {
    std::string host = settings.listen_host == "localhost" ? "127.0.0.1" : settings.listen_host;
    std::string shown = codec::host_for_url(host) + ":" + std::to_string(settings.listen_port);
    glib::ObjectPtr<GSocketAddress> address(
        g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(settings.listen_port)));
    if (!address) return make_error("cannot listen on " + shown + ": not an IP address");
    GError* raw = nullptr;
    auto family = g_socket_address_get_family(address.get());
    glib::ObjectPtr<GSocket> socket(
        g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &raw));
    if (!socket) return make_error("cannot listen on " + shown + ": " + message_of(raw));
    if (family == G_SOCKET_FAMILY_IPV6)
        g_socket_set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, TRUE, nullptr);
    g_socket_set_listen_backlog(socket.get(), backlog);
    if (!g_socket_bind(socket.get(), address.get(), TRUE, &raw) || !g_socket_listen(socket.get(), &raw))
        return make_error("cannot listen on " + shown + ": " + message_of(raw));
    g_socket_set_blocking(socket.get(), FALSE);
    ListeningSocket l;
    l.socket = std::move(socket);
    l.host = host;
    l.port = settings.listen_port;
    l.loopback = settings.listen_loopback;
    l.description = "http://" + shown;
    out.sockets.push_back(std::move(l));
    return {};
}

}  // namespace

OwnSocketFile::~OwnSocketFile() {
    if (path_.empty()) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        ::unlink(path_.c_str());
}

Result<Listeners> open_listeners(const Settings& settings, const Environment& env) {
    auto pid = whole_number(env("LISTEN_PID"));
    auto fds = whole_number(env("LISTEN_FDS"));
    if (pid && fds && *pid == static_cast<long>(::getpid()) && *fds >= 1) {
        // Read once: nothing the gateway starts may take them for its own.
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        return from_systemd(*fds);
    }
    Listeners out;
    if (auto st = open_unix(env, out); !st) return Error{st.error()};
    if (settings.listen_tcp) {
        if (auto st = open_tcp(settings, out); !st) return Error{st.error()};
    }
    return out;
}

}  // namespace kiru::gateway
