#include "gateway/upstream/peer_owner.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <gio/gio.h>

#include "codec/text.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/owned.hpp"
#include "support/posix/fd.hpp"

namespace kiru::gateway {

namespace {

// The kernel's state number for TIME_WAIT in these tables.
constexpr unsigned time_wait = 0x06;

std::string_view next_field(std::string_view& line) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    std::string_view field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

template <class T>
bool read_number(std::string_view text, T& out, int base) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// "0100007F:2CAA" (IPv4) or 32 hex digits and a port (IPv6). The kernel writes each 32-bit word of the
// address as the number it is in the machine's own byte order, so the word's bytes in memory are the
// address's bytes in network order on every machine.
std::optional<TcpEnd> parse_end(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    std::uint16_t port = 0;
    if (!read_number(text.substr(colon + 1), port, 16)) return std::nullopt;
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::uint8_t bytes[16] = {};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        if (!read_number(hex.substr(word * 8, 8), value, 16)) return std::nullopt;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    TcpEnd end;
    end.port = port;
    if (hex.size() == 8) {
        end.address[10] = end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, bytes, 4);
    } else {
        std::memcpy(end.address.data(), bytes, 16);
    }
    return end;
}

struct Row {
    TcpEnd local, remote;
    unsigned state = 0;
    std::uint32_t uid = 0;
};

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ...".
std::optional<Row> parse_row(std::string_view line) {
    if (!next_field(line).ends_with(':')) return std::nullopt;  // the heading's "sl" among others
    auto local = parse_end(next_field(line));
    auto remote = parse_end(next_field(line));
    Row row;
    if (!local || !remote || !read_number(next_field(line), row.state, 16)) return std::nullopt;
    for (int skipped = 0; skipped < 3; ++skipped) next_field(line);  // queues, timer, retransmits
    if (!read_number(next_field(line), row.uid, 10)) return std::nullopt;
    row.local = *local;
    row.remote = *remote;
    return row;
}

std::uint32_t uid_min() {
    // Read once: it changes when accounts are set up anew, not while a gateway runs.
    static const std::uint32_t value = [] {
        std::string text;
        posix::Fd fd(::open("/etc/login.defs", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        char buffer[8192];
        ssize_t n = 0;
        while (fd && text.size() < (std::size_t{1} << 20) &&
               ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        }
        return uid_min_from(text);
    }();
    return value;
}

// The owner of the socket at `local` whose other end is `remote`, from this network namespace's tables,
// read a block of lines at a time (a busy machine's run to megabytes).
std::optional<std::uint32_t> owner_in_tables(const TcpEnd& local, const TcpEnd& remote) {
    for (const char* path : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        posix::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        std::string pending;
        std::vector<char> buffer(std::size_t{256} << 10);
        while (true) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            const std::size_t whole = pending.rfind('\n');
            if (whole == std::string::npos) continue;
            if (auto uid = socket_owner(std::string_view(pending).substr(0, whole + 1), local, remote))
                return uid;
            pending.erase(0, whole + 1);
        }
        if (auto uid = socket_owner(pending, local, remote)) return uid;
    }
    return std::nullopt;
}

std::string address_text(const TcpEnd& end) {
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool v4 = std::equal(mapped.begin(), mapped.end(), end.address.begin());
    glib::ObjectPtr<GInetAddress> address(
        v4 ? g_inet_address_new_from_bytes(end.address.data() + 12, G_SOCKET_FAMILY_IPV4)
           : g_inet_address_new_from_bytes(end.address.data(), G_SOCKET_FAMILY_IPV6));
    glib::CharPtr text(g_inet_address_to_string(address.get()));
    const std::string host = text ? text.get() : "?";
    return (v4 ? host : "[" + host + "]") + ":" + std::to_string(end.port);
}

bool is_loopback(const TcpEnd& end) {
    static constexpr std::array<std::uint8_t, 16> v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 13> v4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
    return end.address == v6 || std::equal(v4.begin(), v4.end(), end.address.begin());
}

std::optional<TcpEnd> end_of(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return tcp_end(reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace

std::optional<TcpEnd> tcp_end(const sockaddr* address, socklen_t length) {
    TcpEnd end;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        end.address[10] = end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::memcpy(end.address.data(), &v6.sin6_addr, 16);
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> socket_owner(std::string_view table, const TcpEnd& local, const TcpEnd& remote) {
    for (std::string_view line : codec::split_lines(table)) {
        auto row = parse_row(line);
        if (row && row->state != time_wait && row->local == local && row->remote == remote) return row->uid;
    }
    return std::nullopt;
}

std::uint32_t uid_min_from(std::string_view login_defs) {
    std::uint32_t found = 1000;
    for (std::string_view line : codec::split_lines(login_defs)) {
        if (next_field(line) != "UID_MIN") continue;
        std::uint32_t value = 0;
        // The last one counts, as for the tools that read the file; one that does not read leaves the rest.
        if (read_number(next_field(line), value, 10) && next_field(line).empty() && value > 0) found = value;
    }
    return found;
}

bool trusted_owner(std::uint32_t owner, std::uint32_t self, std::uint32_t uid_min) {
    return owner == self || owner == 0 || owner < uid_min;
}

std::string describe_owner(std::uint32_t uid) {
    std::string text = "uid " + std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        g_utf8_validate(found->pw_name, -1, nullptr)) {
        std::string name = found->pw_name;
        const bool plain =
            !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                return g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.' || c == '$';
            });
        if (plain) text = name + " (" + text + ")";
    }
    return text;
}

HttpPeer look_at_connection(int fd, Peer peer) {
    HttpPeer seen;
    auto ours = end_of(fd, ::getsockname);
    auto theirs = end_of(fd, ::getpeername);
    if (!ours || !theirs) return seen;
    seen.where = address_text(*theirs);
    // A server elsewhere is no local user's: there is nothing to look up for one the user named.
    if (peer == Peer::named && !is_loopback(*theirs)) return seen;
    // The server's side of this very connection: its local end is the server's address, its remote end ours.
    seen.owner = owner_in_tables(*theirs, *ours);
    if (!seen.owner) return seen;
    const std::uint32_t self = ::geteuid();
    if (trusted_owner(*seen.owner, self, uid_min())) return seen;
    if (peer == Peer::found) {
        seen.refused = true;
        return seen;
    }
    g_printerr("the server at %s, named in the settings, runs as uid %u, another user\n", seen.where.c_str(),
               static_cast<unsigned>(*seen.owner));
    return seen;
}

}  // namespace kiru::gateway
