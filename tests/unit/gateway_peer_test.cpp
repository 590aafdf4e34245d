// Whose server a connection reached: rows of /proc/net/tcp and tcp6 as the kernel writes them, UID_MIN from
// login.defs, the rule on owners, and one real loopback connection looked up in this machine's own table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <sstream>

#include "gateway/upstream/peer_owner.hpp"
#include "support/posix/fd.hpp"

namespace {

using kiru::gateway::socket_owner;
using kiru::gateway::TcpEnd;

// Builds one end of a connection from a dotted-quad literal and a port in host order; htons is
// needed because sockaddr_in holds the port in network order. The result of inet_pton goes
// unchecked and the optional from tcp_end is dereferenced directly, so pass only well-formed
// addresses.
TcpEnd v4(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return *kiru::gateway::tcp_end(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

TcpEnd v6(const char* address, std::uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return *kiru::gateway::tcp_end(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The heading has more words than a row has columns, since tx_queue and rx_queue, and tr and
// tm->when, are each joined by a colon below it: uid is the tenth word here but the eighth field
// of a row.
constexpr const char* heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Addresses, ports and state are passed as the hex text of the table, while uid is printed in
// decimal. The spacing matters to the case that cuts a row at 90 characters.
std::string row(const char* local, const char* remote, const char* state, unsigned uid) {
    return "   7: " + std::string(local) + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 23457 1 0000000000000000 20 4 30 10 -1\n";
}

// An address is printed as a 32-bit word in host order, so the bytes 7F 00 00 01 read as 0100007F
// on a little-endian machine. The port is plain hex: 2CAA is 11434 and D431 is 54321.
TEST(GatewayPeer, TheServersRowOfAConnectionGivesItsOwner) {
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "rows as a little-endian kernel writes them";
    // 127.0.0.1:11434 (uid 1002's server) and a client on port 54321 (root's), then ::1:8080 and a dual-stack
    // listener that took an IPv4 client, as tcp6 shows it (::ffff:127.0.0.1).
    const std::string v4_table =
        heading + row("0100007F:2CAA", "00000000:0000", "0A", 1002) +  // the listening socket
        row("0100007F:2CAA", "0100007F:D431", "06", 0) +               // an old connection's TIME_WAIT
        row("0100007F:D431", "0100007F:2CAA", "01", 0) +               // the client's own end
        "   8: garbage\n" + row("0100007F:2CAA", "0100007F:D431", "01", 1002);
    // An IPv6 address is four such words, each swapped on its own: ::1 ends in 01000000, and the
    // FFFF of a mapped address shows as FFFF0000 before 0100007F.
    const std::string v6_table =
        heading +
        row("00000000000000000000000001000000:1F90", "00000000000000000000000001000000:C350", "01", 1000) +
        row("0000000000000000FFFF00000100007F:1F40", "0000000000000000FFFF00000100007F:D432", "03", 65534);
    struct Case {
        const char* name;
        std::string table;
        TcpEnd server, client;
        // Empty means no row matched. That must stay distinct from 0, which is a real answer:
        // root.
        std::optional<std::uint32_t> owner;
    };
    // Server and client are matched as an ordered pair, so swapping them finds the client's own
    // row and its uid 0. In the first case the TIME_WAIT row has the same pair and comes earlier,
    // so taking the first match would give 0 instead of 1002. The cut row stops two digits into
    // the inode, after a complete uid, so 7 can still be read.
    const std::vector<Case> cases = {
        {"IPv4, past TIME_WAIT and the client's row", v4_table, v4("127.0.0.1", 11434),
         v4("127.0.0.1", 54321), 1002},
        {"the client's row is the client's", v4_table, v4("127.0.0.1", 54321), v4("127.0.0.1", 11434), 0},
        {"another client's connection", v4_table, v4("127.0.0.1", 11434), v4("127.0.0.1", 54322),
         std::nullopt},
        {"::1", v6_table, v6("::1", 8080), v6("::1", 50000), 1000},
        {"IPv4 client of a dual-stack server, still in SYN_RECV", v6_table, v4("127.0.0.1", 8000),
         v4("127.0.0.1", 54322), 65534},
        {"the same written as v4-mapped", v6_table, v6("::ffff:127.0.0.1", 8000),
         v6("::ffff:127.0.0.1", 54322), 65534},
        {"IPv4 rows are no IPv6 loopback", v4_table, v6("::1", 11434), v6("::1", 54321), std::nullopt},
        {"a last line without its end",
         heading + row("0100007F:2CAA", "0100007F:D431", "01", 7).substr(0, 90), v4("127.0.0.1", 11434),
         v4("127.0.0.1", 54321), 7},
        {"empty", "", v4("127.0.0.1", 11434), v4("127.0.0.1", 54321), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_owner(c.table, c.server, c.client), c.owner) << c.name;
}

TEST(GatewayPeer, UidMinAndWhichOwnersAreTrusted) {
    // 1000 is the fallback when no line gives a usable number. A malformed line is passed over
    // without undoing an earlier good one, so 1500 survives "many".
    const std::vector<std::pair<std::string, std::uint32_t>> defs = {
        {"", 1000},
        {"# UID_MIN 500\nUID_MAX 60000\n", 1000},
        {"SYS_UID_MIN 100\nUID_MIN\t\t 2000\n", 2000},
        {"UID_MIN 500\nUID_MIN 1500\n", 1500},  // the last counts
        {"UID_MIN 1500\nUID_MIN many\n", 1500},
        {"UID_MIN -1\n", 1000},
        {"UID_MIN 500 600\n", 1000},
    };
    for (const auto& [text, min] : defs) EXPECT_EQ(kiru::gateway::uid_min_from(text), min) << text;

    using kiru::gateway::trusted_owner;
    // The arguments are the socket's owner, the current user and UID_MIN.
    EXPECT_TRUE(trusted_owner(1001, 1001, 1000));   // the user's own
    EXPECT_TRUE(trusted_owner(0, 1001, 1000));      // root's
    EXPECT_TRUE(trusted_owner(999, 1001, 1000));    // a system account: a packaged Ollama
    EXPECT_FALSE(trusted_owner(1002, 1001, 1000));  // another user's
    // 65534 lies above the minimum, so it counts as another user. Linux also shows this uid by
    // default for an owner that has no mapping in the reader's user namespace.
    EXPECT_FALSE(trusted_owner(65534, 1001, 1000));
    // The same rule with a higher minimum: 1500 is below 2000 and so counts as a system account.
    EXPECT_TRUE(trusted_owner(1500, 1001, 2000));
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that can't be opened gives an empty string.
std::string read_all(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GatewayPeer, RealLoopbackConnectionsAreFoundAsThisUsers) {
    // An IPv4 server, a dual-stack one that an IPv4 client reaches (its row is in tcp6, v4-mapped) and one on
    // ::1. Not yet accepted: each connection waits in its listener's queue, already under its owner.
    struct Case {
        const char* name;
        int server_family;
        const char* server_address;
        int client_family;
        const char* client_address;
    };
    const std::vector<Case> cases = {
        {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"a dual-stack server", AF_INET6, "::", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1", AF_INET6, "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kiru::posix::Fd listener(::socket(c.server_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener);
        // Zeroed so that the port stays 0, which makes bind pick a free one.
        sockaddr_storage address{};
        socklen_t length = 0;
        if (c.server_family == AF_INET6) {
            // Set explicitly, since the default depends on a system setting, and before bind,
            // after which it can't be changed. With it on, the IPv4 client could not reach the
            // "::" server.
            int off = 0;
            ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.server_address, &a->sin6_addr);
            length = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, c.server_address, &a->sin_addr);
            length = sizeof(sockaddr_in);
        }
        // The skip returns from the whole test, so the cases after this one don't run either.
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
            GTEST_SKIP() << "no " << c.server_address << " here";
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        // Reads back the port that bind chose; length goes in as the buffer size and comes out as
        // the address size.
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::uint16_t port =
            ntohs(c.server_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        TcpEnd target = c.client_family == AF_INET6 ? v6(c.client_address, port) : v4(c.client_address, port);

        kiru::posix::Fd client(::socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage to{};
        socklen_t to_length = 0;
        if (c.client_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, c.client_address, &a->sin6_addr);
            to_length = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, c.client_address, &a->sin_addr);
            to_length = sizeof(sockaddr_in);
        }
        // This blocking call returns without an accept, because the kernel completes the handshake
        // into the listen queue, so one thread is enough.
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), to_length), 0);
        // The client was never bound, so its address and port are known only after connect.
        sockaddr_storage ours{};
        socklen_t ours_length = sizeof ours;
        ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&ours), &ours_length), 0);
        auto client_end = kiru::gateway::tcp_end(reinterpret_cast<sockaddr*>(&ours), ours_length);
        ASSERT_TRUE(client_end);
        // Read while both descriptors are still open, or the rows could be gone or in another
        // state. Joining the tables puts a second heading in the middle of the text, which the
        // lookup has to pass over.
        const std::string tables = read_all("/proc/net/tcp6") + read_all("/proc/net/tcp");
        // Both ends belong to this process, so a match shows that a row was found and its uid
        // read, but not which end's row it was; the fixed tables above tell those apart.
        EXPECT_EQ(socket_owner(tables, target, *client_end), ::geteuid());
    }
}

}  // namespace
