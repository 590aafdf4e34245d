#pragma once
// Whose server a connection to this machine reached. Any user can bind a port on 127.0.0.1 before the
// user's own server does, and whoever listens there gets the whole chat, its screenshots and recordings, and
// whatever key goes with it. The kernel knows who owns a listening socket and the connections it accepts:
// /proc/net/tcp and tcp6 give each socket's uid. So a server the gateway found by looking on a port is taken
// only when it runs as the user, as root or as a system account (below UID_MIN: a packaged Ollama runs as
// `ollama`), and that is told from the connection libsoup actually made, before a byte is written on it.
//
// The parsing and the rule are pure (any thread); PeerCheck is main loop only.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "gateway/core/http_fetch.hpp"
#include "support/glib/owned.hpp"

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

// Watches the connections `message` makes (a kept connection was looked at when it was made). With
// Peer::found, the message loses any Authorization header, and an untrusted server's connection is shut and
// `cancel` cancelled. Holds both; disconnects when it goes.
class PeerCheck {
  public:
    PeerCheck(SoupMessage* message, GCancellable* cancel, Peer peer);
    ~PeerCheck();
    PeerCheck(const PeerCheck&) = delete;
    PeerCheck& operator=(const PeerCheck&) = delete;

    // The uid of the server's socket, once a connection on this machine was looked at.
    std::optional<std::uint32_t> owner() const { return owner_; }
    // The request was given up: the server is another user's (owner() says whose) or its owner could not
    // be told.
    bool refused() const { return refused_; }
    // The server's address, as "127.0.0.1:11434", once a connection was made.
    const std::string& where() const { return where_; }

  private:
    static void on_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer self);
    void look_at(GIOStream* stream);

    glib::ObjectPtr<SoupMessage> message_;
    glib::ObjectPtr<GCancellable> cancel_;
    Peer peer_;
    std::optional<std::uint32_t> owner_;
    bool refused_ = false;
    std::string where_;
};

// Why a refused request was given up, for the log: "127.0.0.1:11434 is run by uid 1002, another user;
// nothing was sent to it", or that its owner could not be told.
std::string refusal_text(const PeerCheck& check);

}  // namespace kiru::gateway
