// send_to_ai against real HTTPS servers on 127.0.0.1, with certificates from a test CA made here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "call.hpp"
#include "commands/relay.hpp"
#include "fake_shell.hpp"
#include "platform/curl/curl_client.hpp"
#include "tls_server.hpp"

using kiru::testing::Connection;
using kiru::testing::Request;
using kiru::testing::Settled;
using kiru::testing::TlsServer;

namespace {

constexpr int first_port = 18400, last_port = 18439;

// The test thread plays the UI thread: settling a call runs what the worker hands back.
class ThreadedShell : public kiru::testing::FakeShell {
  public:
    bool settle(const Settled& s) {
        return run_until([&] { return s.times > 0; });
    }
};

std::string ok_text(const std::string& text) {
    return nlohmann::json{{"ok", true}, {"text", text}}.dump();
}
std::string site_error(const std::string& body) {
    return nlohmann::json{{"error", "Сайт вернул ошибку: " + body}, {"ok", false}}.dump();
}

struct Relay : ::testing::Test {
    ThreadedShell shell;
    kiru::bridge::CommandTable table;
    kiru::platform::CurlOptions options;

    void SetUp() override { options.ca_pem = kiru::testing::test_pki().ca_pem; }

    void use(const std::string& base_url) {
        table = {};
        auto client = std::make_shared<kiru::platform::CurlClient>(options);
        kiru::commands::add_relay_commands(
            table, std::make_shared<kiru::commands::Relay>(shell, std::move(client), base_url + "/api/chat"));
    }

    void start(Settled& s, const std::string& args) {
        table.dispatch("send_to_ai", args, kiru::testing::capture(s));
    }

    Settled send(const std::string& args = R"({"payload":{"messages":[]}})") {
        Settled s;
        start(s, args);
        EXPECT_TRUE(shell.settle(s)) << "no answer";
        return s;
    }

    // The answer's wire text: {"ok":...} objects come as JSON text; a rejection as "reject:<reason>".
    static std::string text(const Settled& s) {
        EXPECT_EQ(s.times, 1);
        if (s.answer.rejected()) return "reject:" + s.answer.text;
        if (s.answer.kind == kiru::bridge::Answer::Kind::raw_json) return s.answer.text;
        return s.answer.value.dump();
    }
};

TEST_F(Relay, AnswersFromTheStatusAndTheReplyStream) {
    struct Case {
        int status;
        std::string body;
        std::string extra_headers;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {200, "data: {\"content\":\"Hel\"}\r\ndata: {\"content\":\"lo\"}\r\ndata: [DONE]\r\n", "",
         ok_text("Hello")},
        {200, "data: {\"content\":\"Hel\"}\ndata: {\"content\":\"lo\"}\ndata: [DONE]", "", ok_text("Hello")},
        // The charset a response names does not matter, nor does a content coding: the bytes are the text.
        {200, "data: {\"content\":\"\xD0\x9F\xFF\"}", "Content-Type: text/plain; charset=latin1\r\n",
         ok_text("\xD0\x9F\xEF\xBF\xBD")},
        {200, "data: {\"content\":\"gz\"}", "Content-Encoding: gzip\r\n", ok_text("gz")},
        {200, "{\"content\":\"x\"}", "", ok_text("")},
        {200, "", "", ok_text("")},
        {201, "data: {\"content\":\"made\"}", "", ok_text("made")},
        {500, "oops", "", site_error("oops")},
        {404, "", "", site_error("")},
        {503, "data: {\"content\":\"x\"}\n\xFF", "", site_error("data: {\"content\":\"x\"}\n\xEF\xBF\xBD")},
        {302, "no Location, so not followed", "", site_error("no Location, so not followed")},
    };
    size_t next = 0;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            const Case& k = cases[next++];
            c.respond(k.status, k.body, k.extra_headers);
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    for (const auto& c : cases) {
        EXPECT_EQ(text(send()), c.answer) << c.status << " " << c.body;
    }
}

TEST_F(Relay, NoContentAnswersAnEmptyText) {
    TlsServer server(
        [](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            c.write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    EXPECT_EQ(text(send()), ok_text(""));
}

TEST_F(Relay, SendsThePayloadCompactAndSortedWithOnlyTheExpectedHeaders) {
    TlsServer server(
        [](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            c.respond(200, "data: {\"content\":\"ok\"}");
            c.close();
        },
        first_port, last_port);
    use(server.base_url());

    // A body of more than a megabyte: large bodies are where libcurl would ask for 100-continue.
    const std::string big(1'500'000, 'A');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"payload":{"messages":[],"locale":"ru","persona":"kiru"}})",
         R"({"locale":"ru","messages":[],"persona":"kiru"})"},
        {R"({"payload":null})", "null"},
        {R"({"other":1,"payload":{"b":{"z":1,"y":[{"d":1,"c":"\u00e9\/\ud83d\ude00"}]},"a":true}})",
         "{\"a\":true,\"b\":{\"y\":[{\"c\":\"\xC3\xA9/\xF0\x9F\x98\x80\",\"d\":1}],\"z\":1}}"},
        {R"({"payload":{"messages":[{"role":"user","content":")" + big + R"("}]}})",
         R"({"messages":[{"content":")" + big + R"(","role":"user"}]})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(text(send(cases[i].first)), ok_text("ok"));
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Request& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/chat");
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "POST /api/chat HTTP/1.1");
        EXPECT_EQ(r.body, cases[i].second) << i;
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers) names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}))
            << r.head;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("accept"), "*/*");
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    }
}

TEST_F(Relay, ArgumentErrorsAreTheBridgeTexts) {
    use("https://127.0.0.1:1");  // never reached
    EXPECT_EQ(text(send("{}")),
              "reject:invalid args `payload` for command `send_to_ai`: command send_to_ai missing "
              "required key payload");
    EXPECT_EQ(text(send("[1]")),
              "reject:invalid args `payload` for command `send_to_ai`: command send_to_ai missing "
              "required key payload");
    EXPECT_EQ(text(send("{\"payload\":")).rfind("reject:invalid args for command `send_to_ai`: ", 0), 0u);
}

TEST_F(Relay, RequestFailuresAreNetworkErrorsNamingTheUrl) {
    auto closed = kiru::testing::reserve_refusing_port(first_port, last_port);
    ASSERT_TRUE(closed);
    std::string refused_url = "https://127.0.0.1:" + std::to_string(closed->port);
    use(refused_url);
    EXPECT_EQ(text(send()),
              "reject:Ошибка сети: error sending request for url (" + refused_url + "/api/chat)");

    // A certificate from a CA we do not carry.
    TlsServer stranger(
        [](Connection& c) {
            Request r;
            c.read_request(r);
        },
        first_port, last_port, "unknown");
    use(stranger.base_url());
    EXPECT_EQ(text(send()),
              "reject:Ошибка сети: error sending request for url (" + stranger.base_url() + "/api/chat)");
    EXPECT_TRUE(stranger.requests().empty());

    // The connection closes after the request, before any response head.
    TlsServer hangs_up(
        [](Connection& c) {
            Request r;
            if (c.read_request(r)) c.close();
        },
        first_port, last_port);
    use(hangs_up.base_url());
    EXPECT_EQ(text(send()),
              "reject:Ошибка сети: error sending request for url (" + hangs_up.base_url() + "/api/chat)");

    // The URL cannot be formed into a request.
    for (auto [base, reason] : std::vector<std::pair<std::string, std::string>>{
             {"not a url", "builder error"},
             {"ftp://127.0.0.1", "builder error for url (ftp://127.0.0.1/api/chat)"},
         }) {
        use(base);
        EXPECT_EQ(text(send()), "reject:Ошибка сети: " + reason);
    }
}

TEST_F(Relay, FollowsTenRedirectsButNotEleven) {
    // /api/chat -> /hop/1 -> ... -> /hop/N, which answers. Redirects that keep POST (307) and that turn it
    // into a GET (302, 303) both count.
    int hops = 0;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            int at = r.target == "/api/chat" ? 0 : std::stoi(r.target.substr(5));
            if (at < hops) {
                int status = at % 3 == 0 ? 307 : (at % 3 == 1 ? 302 : 303);
                c.respond(status, "moved", "Location: /hop/" + std::to_string(at + 1) + "\r\n");
            } else {
                c.respond(200, "data: {\"content\":\"after " + std::to_string(at) + "\"}");
            }
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    hops = 10;
    EXPECT_EQ(text(send()), ok_text("after 10"));
    hops = 11;
    EXPECT_EQ(text(send()),
              "reject:Ошибка сети: error following redirect for url (" + server.base_url() + "/hop/10)");
}

TEST_F(Relay, ABodyThatBreaksOffIsADecodingErrorOrAnEmptySiteError) {
    struct Case {
        std::string head;
        std::string sent;
        bool clean_close;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "data: {\"content\":\"x\"}", true,
         "reject:error decoding response body"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "data: {\"content\":\"x\"}", false,
         "reject:error decoding response body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\ndata:", true,
         "reject:error decoding response body"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n", "partial text", true, site_error("")},
    };
    size_t next = 0;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            const Case& k = cases[next++];
            c.write(k.head);
            c.write(k.sent);
            if (k.clean_close) c.close();  // otherwise the socket just closes, without a TLS close_notify
        },
        first_port, last_port);
    use(server.base_url());
    for (const auto& c : cases) EXPECT_EQ(text(send()), c.answer) << c.head << c.clean_close;
}

TEST_F(Relay, TheBodyLimitFailsLikeABrokenBody) {
    options.max_body = 1000;
    const std::string fits = "data: {\"content\":\"" + std::string(1000 - 20, 'x') + "\"}";
    const std::string too_big(1001, 'y');
    const std::vector<std::pair<int, std::string>> sent = {{200, fits}, {200, too_big}, {500, too_big}};
    size_t next = 0;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            auto [status, body] = sent[next++];
            c.respond(status, body);
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    ASSERT_EQ(fits.size(), 1000u);
    EXPECT_EQ(text(send()), ok_text(std::string(980, 'x')));
    EXPECT_EQ(text(send()), "reject:error decoding response body");
    EXPECT_EQ(text(send()), site_error(""));
}

TEST_F(Relay, AStalledServerIsGivenUpInTheStepItStalledIn) {
    options.connect_timeout = std::chrono::milliseconds(500);
    options.idle_timeout = std::chrono::milliseconds(500);
    enum Stall { at_handshake, after_request, in_body, in_error_body };
    Stall stall = at_handshake;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (stall != at_handshake && c.read_request(r)) {
                if (stall == in_body) c.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ndata: ");
                if (stall == in_error_body) c.write("HTTP/1.1 502 Bad\r\nContent-Length: 50\r\n\r\nbad ");
            }
            c.hold();
        },
        first_port, last_port);
    use(server.base_url());
    const std::string sending =
        "reject:Ошибка сети: error sending request for url (" + server.base_url() + "/api/chat)";
    stall = at_handshake;
    EXPECT_EQ(text(send()), sending);
    stall = after_request;
    EXPECT_EQ(text(send()), sending);
    stall = in_body;
    EXPECT_EQ(text(send()), "reject:error decoding response body");
    stall = in_error_body;
    EXPECT_EQ(text(send()), site_error(""));
}

TEST_F(Relay, CallsRunOffTheUiThreadAndEachAnswersItsOwn) {
    // The server holds every answer until both requests have arrived: the two calls must be in flight at
    // once, and dispatch must have returned for each of them before anything was answered.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            {
                std::unique_lock lock(m);
                ++arrived;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; });
            }
            auto who = nlohmann::json::parse(r.body)["who"].get<std::string>();
            c.respond(200, "data: {\"content\":\"for " + who + "\"}");
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    Settled first, second;
    start(first, R"({"payload":{"who":"first"}})");
    start(second, R"({"payload":{"who":"second"}})");
    EXPECT_EQ(first.times + second.times, 0);  // nothing is answered inside dispatch
    ASSERT_TRUE(shell.settle(second));
    ASSERT_TRUE(shell.settle(first));
    EXPECT_EQ(arrived, 2);
    EXPECT_EQ(text(first), ok_text("for first"));
    EXPECT_EQ(text(second), ok_text("for second"));
    EXPECT_EQ(shell.ui_tasks_run, 2);  // each answer was settled by a task posted to the UI thread
}

}  // namespace
