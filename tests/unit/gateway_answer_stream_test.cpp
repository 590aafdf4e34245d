// The answer's wire side against a real libsoup server on loopback and a raw client socket: what waits to be
// written is counted and told once it has gone, and a client that goes mid-answer leaves libsoup nothing to
// be asked once it has let the message go.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "gateway/transport/answer_stream.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"
#include "support/posix/fd.hpp"

namespace kiru::gateway {
namespace {

// GLib's criticals (libsoup's refusals among them), counted instead of printed.
struct Criticals {
    int count = 0;
    GLogFunc previous = nullptr;
    gpointer previous_data = nullptr;
    Criticals() { previous = g_log_set_default_handler(on_log, this); }
    ~Criticals() { g_log_set_default_handler(previous, previous_data); }
    static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer self) {
        if (level & G_LOG_LEVEL_CRITICAL) ++static_cast<Criticals*>(self)->count;
        g_log_default_handler(domain, level, text, nullptr);
    }
};

// Runs the loop until `done` holds, or fails after a generous bound.
void run_until(const std::function<bool()>& done) {
    bool expired = false;
    glib::Timer bound;
    bound.start(std::chrono::seconds(20), "test bound", [&] { expired = true; });
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    ASSERT_FALSE(expired) << "not there in time";
}

// One streamed answer on a server of its own, to a client that reads only when told to.
struct AnswerStreamTest : ::testing::Test {
    glib::ObjectPtr<SoupServer> server{SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr))};
    glib::ObjectPtr<SoupServerMessage> message;
    std::unique_ptr<AnswerStream> answer;
    bool io_ended = false;
    posix::Fd client;
    const std::string piece = std::string(64 * 1024, 'x');

    void SetUp() override {
        soup_server_add_handler(
            server.get(), nullptr,
            +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
                auto* test = static_cast<AnswerStreamTest*>(self);
                test->message = glib::retain(msg);
                test->answer = std::make_unique<AnswerStream>(msg, soup_server_message_get_socket(msg));
                test->answer->hold();
                test->answer->head();
                g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer t) {
                                     static_cast<AnswerStreamTest*>(t)->io_ended = true;
                                 }),
                                 self);
            },
            this, nullptr);
        GError* raw = nullptr;
        ASSERT_TRUE(soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw));
        GSList* uris = soup_server_get_uris(server.get());
        ASSERT_TRUE(uris);
        const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

        client = posix::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client);
        // Little room toward the client: what it does not read waits in the answer.
        int small = 4096;
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
        const std::string request = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        run_until([&] { return answer != nullptr; });
    }

    void TearDown() override {
        answer.reset();
        message.reset();
        soup_server_disconnect(server.get());
    }

    // What has come to the client so far, read without waiting.
    std::size_t read_some() {
        char buffer[1 << 16];
        std::size_t got = 0;
        for (;;) {
            ssize_t n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return got;
            got += static_cast<std::size_t>(n);
        }
    }

    // Lets libsoup write what the client has room for.
    void spin() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

TEST_F(AnswerStreamTest, WhatWaitsIsCountedAndRoomIsToldOnceItHasGone) {
    for (int i = 0; i < 256; ++i) {  // 16 MB, more than the system buffers hold
        answer->piece(piece);
        spin();
    }
    EXPECT_GT(answer->unsent(), std::size_t{8} << 20);
    int told = 0;
    answer->on_room(std::size_t{1} << 20, [&] { ++told; });
    spin();
    EXPECT_EQ(told, 0);
    run_until([&] {
        read_some();
        return told > 0;
    });
    EXPECT_LE(answer->unsent(), std::size_t{1} << 20);
    read_some();
    spin();
    EXPECT_EQ(told, 1);
}

TEST_F(AnswerStreamTest, AClientGoneMidAnswerIsNotUnpausedOnceLibsoupLetItGo) {
    Criticals criticals;
    answer->piece(piece);
    run_until([&] { return read_some() > 0; });
    linger reset{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client = posix::Fd();
    // The answer goes on until libsoup fails to write it and finishes the message.
    run_until([&] {
        answer->piece(piece);
        spin();
        return io_ended;
    });
    answer->piece(piece);
    answer->drop();
    bool cut = false;
    glib::run_soon("test: after the cut", [&] { cut = true; });
    run_until([&] { return cut; });
    EXPECT_EQ(criticals.count, 0);
}

}  // namespace
}  // namespace kiru::gateway
