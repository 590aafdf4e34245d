// WinHTTP's fetch against a real server on loopback: a whole answer, a chunked one whose pieces come as they
// are written, a refused connection's words, a redirect that is not followed, a server found on a port that
// gets no key, and a call dropped mid-answer closing its connection.

#include "gateway/inprocess/winhttp_fetch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/inprocess/loop.hpp"
#include "loopback_server.hpp"

namespace {

using kiru::gateway::HttpEvents;
using kiru::gateway::HttpFailure;
using kiru::gateway::HttpFetch;
using kiru::gateway::HttpHead;
using kiru::gateway::HttpRequest;
using kiru::gateway::Peer;
using kiru::gateway::inprocess::ThreadLoop;
using kiru::gateway::inprocess::WinHttpFetch;
using kiru::test::chunk;
using kiru::test::Flag;
using kiru::test::LoopbackServer;
using kiru::test::send_all;

// What one call reported, in order, each event checked to come from the loop and never from inside start().
struct Seen {
    std::vector<std::string> events;
    std::optional<HttpHead> head;
    std::string body;
    std::optional<HttpFailure> failure;
    bool off_loop = false;
    bool inside_start = false;
};

class InprocessFetch : public ::testing::Test {
  protected:
    // Starts `request` on the loop; `finished` is raised at its end or failure.
    void start(HttpRequest request, std::function<void(const std::string&)> on_piece = {}) {
        std::promise<void> started;
        loop_.post("starting a request", [&, request = std::move(request), on_piece]() mutable {
            starting_ = true;
            auto note = [this](const char* what) {
                if (!loop_.on_loop()) seen_.off_loop = true;
                if (starting_) seen_.inside_start = true;
                seen_.events.push_back(what);
            };
            HttpEvents events;
            events.on_connected = [note] { note("connected"); };
            events.on_request_sent = [note] { note("sent"); };
            events.on_head = [this, note](HttpHead head) {
                note("head");
                seen_.head = std::move(head);
            };
            events.on_piece = [this, note, on_piece](std::string_view piece) {
                note("piece");
                seen_.body.append(piece);
                if (on_piece) on_piece(std::string(piece));
            };
            events.on_end = [this, note] {
                note("end");
                finished_->raise();
            };
            events.on_failed = [this, note](HttpFailure failure) {
                note("failed");
                seen_.failure = std::move(failure);
                finished_->raise();
            };
            call_ = fetch_->start(std::move(request), std::move(events));
            starting_ = false;
            started.set_value();
        });
        started.get_future().wait();
    }
    Seen seen() {
        std::promise<Seen> copy;
        loop_.post("reading what was seen", [&] { copy.set_value(seen_); });
        return copy.get_future().get();
    }
    void drop() {
        std::promise<void> dropped;
        loop_.post("dropping a call", [&] {
            call_.reset();
            dropped.set_value();
        });
        dropped.get_future().wait();
    }
    void TearDown() override { drop(); }

    ThreadLoop loop_;
    std::unique_ptr<HttpFetch> fetch_ = std::make_unique<WinHttpFetch>(loop_);
    std::unique_ptr<HttpFetch::Call> call_;
    Seen seen_;
    std::shared_ptr<Flag> finished_ = std::make_shared<Flag>();
    bool first_paused_ = false;  // the loop's thread
    bool starting_ = false;      // the loop's thread: inside start()
};

TEST_F(InprocessFetch, AWholeAnswerComesAsItsHeadAndBody) {
    LoopbackServer server([](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(
            s,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Seen: yes\r\nContent-Length: 11\r\n\r\n"
            "{\"ok\":true}");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/v1/models?x=1");
    request.content_type = "application/json";
    request.body = "{\"q\":1}";
    request.headers = {{"Authorization", "Bearer sk-named"}};
    start(std::move(request));
    ASSERT_TRUE(finished_->wait());
    Seen s = seen();
    EXPECT_FALSE(s.off_loop);
    EXPECT_FALSE(s.inside_start);
    EXPECT_EQ(s.events, (std::vector<std::string>{"connected", "sent", "head", "piece", "end"}));
    ASSERT_TRUE(s.head);
    EXPECT_EQ(s.head->status, 200);
    EXPECT_EQ(kiru::gateway::header_value(s.head->headers, "x-seen"), "yes");
    EXPECT_EQ(s.body, "{\"ok\":true}");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/models?x=1");
    EXPECT_EQ(requests[0].body, "{\"q\":1}");
    EXPECT_NE(requests[0].head.find("Content-Type: application/json"), std::string::npos);
    // A server the user named gets the key it was given.
    EXPECT_NE(requests[0].head.find("Authorization: Bearer sk-named"), std::string::npos);
}

// Wine's WinHTTP hands a chunk over only once the next one has come whole (Windows' at once): the server
// writes two before it waits, and the pieces are shown to come before the body has ended.
TEST_F(InprocessFetch, AChunkedAnswersPiecesComeBeforeItsBodyHasEnded) {
    Flag first_read;
    LoopbackServer server([&](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(s,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunk("data: one\n\n") + chunk("data: two\n\n"));
        // The rest is written only once the first piece has reached the caller.
        if (!first_read.wait()) return;
        send_all(s, chunk("data: three\n\n") + "0\r\n\r\n");
    });
    HttpRequest request;
    request.url = server.url("/stream");
    start(std::move(request), [&](const std::string& piece) {
        if (piece.find("one") != std::string::npos) first_read.raise();
    });
    ASSERT_TRUE(finished_->wait());
    Seen s = seen();
    EXPECT_EQ(s.body, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_EQ(s.events.back(), "end");
    EXPECT_FALSE(s.failure);
}

TEST_F(InprocessFetch, ARefusedConnectionFailsWithWinHttpsWords) {
    // A port nobody listens on any more.
    std::uint16_t port;
    {
        LoopbackServer gone([](SOCKET, const kiru::test::ReceivedRequest&) {});
        port = gone.port();
    }
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    start(std::move(request));
    ASSERT_TRUE(finished_->wait());
    Seen s = seen();
    EXPECT_FALSE(s.inside_start);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->message, "Could not connect: the connection was refused or could not be made");
    EXPECT_FALSE(s.failure->cancelled);
    EXPECT_FALSE(s.head);
}

TEST_F(InprocessFetch, AnUnreadableUrlFailsFromTheLoop) {
    for (const char* url : {"", "ftp://127.0.0.1/x", "not a url"}) {
        drop();
        finished_ = std::make_shared<Flag>();
        seen_ = {};
        HttpRequest request;
        request.url = url;
        start(std::move(request));
        ASSERT_TRUE(finished_->wait());
        Seen s = seen();
        EXPECT_FALSE(s.inside_start) << url;
        ASSERT_TRUE(s.failure) << url;
        EXPECT_TRUE(s.failure->bad_url) << url;
    }
}

TEST_F(InprocessFetch, ARedirectComesBackAsItIs) {
    LoopbackServer server([](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(s, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    });
    HttpRequest request;
    request.url = server.url("/v1/models");
    request.headers = {{"Authorization", "Bearer sk-secret"}};
    start(std::move(request));
    ASSERT_TRUE(finished_->wait());
    Seen s = seen();
    ASSERT_TRUE(s.head);
    EXPECT_EQ(s.head->status, 302);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/models");
}

TEST_F(InprocessFetch, AServerFoundOnAPortGetsNoKeyAndNothingAtAllUnlessItIsTheUsersOwn) {
    using kiru::gateway::inprocess::owner_of_port;
    using kiru::gateway::inprocess::PortOwner;
    LoopbackServer server([](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    // Windows names this process as the listener's owner. Wine names no process for any socket (its owning
    // process id is 0): whose the server is cannot be told there, and it is refused.
    const PortOwner owner = owner_of_port(server.port());
    ASSERT_TRUE(owner == PortOwner::trusted || owner == PortOwner::unknown);
    HttpRequest request;
    request.url = server.url("/v1/models");
    request.peer = Peer::found;
    request.headers = {{"Authorization", "Bearer sk-secret"}};
    start(std::move(request));
    ASSERT_TRUE(finished_->wait());
    Seen s = seen();
    EXPECT_FALSE(s.inside_start);
    auto requests = server.requests();
    if (owner == PortOwner::trusted) {
        EXPECT_FALSE(s.failure) << s.failure->message;
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].head.find("sk-secret"), std::string::npos);
    } else {
        ASSERT_TRUE(s.failure);
        EXPECT_TRUE(s.failure->cancelled);
        EXPECT_EQ(s.failure->message, "who runs 127.0.0.1:" + std::to_string(server.port()) +
                                          " could not be told; nothing was sent to it");
        EXPECT_TRUE(call_->peer().refused);
        EXPECT_TRUE(requests.empty());
    }
}

TEST_F(InprocessFetch, APortNobodyListensOnIsRefusedAsAConnectionIs) {
    std::uint16_t port;
    {
        LoopbackServer gone([](SOCKET, const kiru::test::ReceivedRequest&) {});
        port = gone.port();
    }
    EXPECT_EQ(kiru::gateway::inprocess::owner_of_port(port), kiru::gateway::inprocess::PortOwner::none);
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    request.peer = Peer::found;
    start(std::move(request));
    ASSERT_TRUE(finished_->wait());
    Seen s = seen();
    ASSERT_TRUE(s.failure);
    EXPECT_FALSE(s.failure->cancelled);
    EXPECT_FALSE(call_->peer().refused);
}

TEST_F(InprocessFetch, ACallDroppedMidAnswerClosesItsConnection) {
    Flag closed;
    LoopbackServer server([&](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("data: one\n\n") +
                        chunk("data: two\n\n"));
        // Nothing more is written: only the client's closing ends this.
        if (kiru::test::wait_for_close(s)) closed.raise();
        ::shutdown(s, SD_BOTH);
    });
    Flag first;
    HttpRequest request;
    request.url = server.url("/stream");
    // Paused first, so that no read is under way when it is dropped: Wine's WinHTTP closes a connection only
    // once a read blocked on its socket has returned (Windows' closing the handle ends the read).
    start(std::move(request), [&](const std::string&) {
        call_->pause();
        first.raise();
    });
    ASSERT_TRUE(first.wait());
    drop();
    EXPECT_TRUE(closed.wait());
    // Nothing is reported after the drop.
    Seen s = seen();
    EXPECT_EQ(s.events.back(), "piece");
}

TEST_F(InprocessFetch, APausedCallReadsNothingMoreUntilResumed) {
    Flag second_written;
    LoopbackServer server([&](SOCKET s, const kiru::test::ReceivedRequest&) {
        send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("one") + chunk("two"));
        second_written.wait();
        send_all(s, chunk("three") + "0\r\n\r\n");
    });
    Flag first;
    HttpRequest request;
    request.url = server.url("/stream");
    start(std::move(request), [&](const std::string&) {
        if (!first_paused_) {
            first_paused_ = true;
            call_->pause();
            first.raise();
        }
    });
    ASSERT_TRUE(first.wait());
    second_written.raise();
    // Whatever the server wrote meanwhile waits while paused; a task behind any that came shows the body.
    Seen paused = seen();
    EXPECT_EQ(paused.body, "one");
    loop_.post("resuming", [&] { call_->resume(); });
    ASSERT_TRUE(finished_->wait());
    EXPECT_EQ(seen().body, "onetwothree");
}

}  // namespace
