#pragma once
// Whose server a connection to this machine reached. Any user can bind a port on 127.0.0.1 before the
// user's own server does, and whoever listens there gets the whole chat, its screenshots and recordings, and
// whatever key goes with it. The kernel knows who owns a listening socket and the connections it accepts:
// /proc/net/tcp and tcp6 give each socket's uid. So a server the gateway found by looking on a port is taken
// only when it runs as the user, as root or as a system account (below UID_MIN: a packaged Ollama runs as
// `ollama`), and that is told from the connection libsoup actually made, before a byte is written on it.
//
// The parsing and the rule are pure (any thread); the HTTP library's implementation looks at each connection
// with look_at_connection (soup_fetch.cpp).

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/core/http_fetch.hpp"

namespace kiru::gateway {

// A TCP end as /proc/net/tcp6 writes it: an IPv6 address (an IPv4 one as ::ffff:a.b.c.d) and a port.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;
};

// The end a socket address names (getsockname, getpeername); nothing for anything but IPv4 and IPv6.
std::optional<TcpEnd> tcp_end(const sockaddr* address, socklen_t length);

// From the text of /proc/net/tcp or /proc/net/tcp6 (whole lines; the heading is skipped): the uid of the
// socket whose local end is `local` and whose remote end is `remote`. Rows in TIME_WAIT, which the kernel
// shows as root's, are passed over. Nothing when no row matches.
std::optional<std::uint32_t> socket_owner(std::string_view table, const TcpEnd& local, const TcpEnd& remote);

// UID_MIN from the text of /etc/login.defs, where accounts of people begin; 1000 when it names none.
std::uint32_t uid_min_from(std::string_view login_defs);

// Whether a server run as `owner` may have what the user sends: the user's own (`self`), root's, or a
// system account's (below `uid_min`).
bool trusted_owner(std::uint32_t owner, std::uint32_t self, std::uint32_t uid_min);

// "uid 1002", or "bob (uid 1002)" where the account has a name: for the terminal. May ask the system's
// user database, so never on the gateway's loop.
std::string describe_owner(std::uint32_t uid);

// What the connected socket `fd` shows of a request that may reach `peer` (a connection made for it, before
// a byte is written): the server's address, and for one on this machine its owner. `refused` when the peer
// was found by looking and its owner is not trusted; a named server another user runs is noted in the log.
// Reads /proc and /etc/login.defs: a few small files, on the loop.
HttpPeer look_at_connection(int fd, Peer peer);

}  // namespace kiru::gateway
