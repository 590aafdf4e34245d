// send_to_ai against real servers on 127.0.0.1: HTTPS with certificates from a test CA made here, plain HTTP,
// and a proxy that records what it was asked and tunnels CONNECT to a server of the test; and against a
// server on the gateway's per-user Unix socket, in a runtime folder of the test's own.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "call.hpp"
#include "commands/relay.hpp"
#include "fake_shell.hpp"
#include "platform/curl/curl_client.hpp"
#include "program_table.hpp"
#include "support/posix/gateway_socket.hpp"
#include "tls_server.hpp"

using kiru::testing::Connection;
using kiru::testing::plain_http;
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

// Sets environment variables for one test and puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable libcurl takes a proxy from (it reads no HTTP_PROXY in capitals), and the two exception
// lists.
const std::vector<std::string> proxy_variables = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                  "ALL_PROXY"};
const std::vector<std::string> no_proxy_variables = {"no_proxy", "NO_PROXY"};

// A plain HTTP proxy on 127.0.0.1 that records every request; CONNECT is tunnelled to `tunnel_port` (the
// service behind "example.invalid"), anything else is refused.
struct RecordingProxy {
    std::atomic<int> tunnel_port{0};
    TlsServer server{plain_http,
                     [this](Connection& c) {
                         Request r;
                         if (!c.read_request(r)) return;
                         if (r.method == "CONNECT" && tunnel_port > 0) {
                             c.write("HTTP/1.1 200 Connection established\r\n\r\n");
                             c.tunnel_to(tunnel_port);
                         } else {
                             c.respond(502, "no");
                         }
                         c.close();
                     },
                     first_port, last_port};

    std::vector<std::string> asked() {
        std::vector<std::string> lines;
        for (const auto& r : server.requests()) lines.push_back(r.method + " " + r.target);
        return lines;
    }
};

// A server answering /api/chat with a redirect (`status`) to `location`, and any other path with "at <path>".
TlsServer::Handler redirecting(const std::string& location, const int& status) {
    return [&location, &status](Connection& c) {
        Request r;
        if (!c.read_request(r)) return;
        if (r.target == "/api/chat") {
            c.respond(status, "", "Location: " + location + "\r\n");
        } else {
            c.respond(200, "data: {\"content\":\"at " + r.target + "\"}");
        }
        c.close();
    };
}

// A runtime folder of the test's own, standing in for XDG_RUNTIME_DIR; the gateway's folder in it is made as
// the gateway makes it.
struct RuntimeFolder {
    std::string dir;
    RuntimeFolder() {
        char name[] = "/tmp/kiru-relay-run-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        dir = name;
    }
    ~RuntimeFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    std::string folder() const { return dir + "/kiru"; }
    std::string socket() const { return folder() + "/gateway.sock"; }
    void make_folder() const {
        if (::mkdir(folder().c_str(), 0700) != 0) throw std::runtime_error("cannot make " + folder());
    }
};

// Answers every request from the socket.
void answer_from_socket(Connection& c) {
    Request r;
    if (!c.read_request(r)) return;
    c.respond(200, "data: {\"content\":\"through the socket\"}");
    c.close();
}

std::vector<std::string> targets(TlsServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
}

struct Relay : ::testing::Test {
    ThreadedShell shell;
    kiru::testing::FakeOpener opener;
    kiru::bridge::CommandTable table;
    kiru::platform::CurlOptions options;

    void SetUp() override { options.ca_pem = kiru::testing::test_pki().ca_pem; }

    // The program's table, serving send_to_ai with this relay.
    void serve(std::shared_ptr<kiru::commands::Relay> relay) {
        table = kiru::testing::program_table(shell, opener, {.relay = std::move(relay)});
    }

    void use(const std::string& base_url) {
        table = {};
        auto client = std::make_shared<kiru::platform::CurlClient>(options);
        serve(std::make_shared<kiru::commands::Relay>(shell, std::move(client), base_url + "/api/chat"));
    }

    // As the program is wired when built without a base URL: the gateway's socket under this runtime folder
    // (XDG_RUNTIME_DIR), the requests addressed to http://localhost.
    void use_gateway_socket(const std::optional<std::string>& runtime_dir) {
        table = {};
        auto through_socket = options;
        through_socket.unix_socket = [runtime_dir] {
            return kiru::posix::find_gateway_socket(runtime_dir, ::geteuid());
        };
        auto client = std::make_shared<kiru::platform::CurlClient>(std::move(through_socket));
        serve(std::make_shared<kiru::commands::Relay>(shell, std::move(client), "http://localhost/api/chat"));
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
        // An escape and the character itself, the end marker in the middle, a last line without LF.
        {200,
         "data: {\"content\":\"\\u00e9\xC3\xA9\"}\r\ndata: [DONE]\r\ndata: "
         "{\"content\":\"\xF0\x9F\x98\x80\"}\r",
         "", ok_text("\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80")},
        {500, "oops", "", site_error("oops")},
        {404, "", "", site_error("")},
        // Only the first line reaches the banner; bytes that are not UTF-8 become U+FFFD.
        {503, "data: {\"content\":\"x\"}\n\xFF", "", site_error("data: {\"content\":\"x\"}")},
        {503, "\xFF oops\nmore", "", site_error("\xEF\xBF\xBD oops")},
        {302, "no Location, so not followed", "", site_error("no Location, so not followed")},
        // Followed like the others, and only the last response's body is the answer.
        {300, "the redirect's own page", "Location: /elsewhere\r\n", ok_text("elsewhere")},
    };
    // The same answers whether a body comes in one write or a few bytes at a time, each its own TLS record,
    // so that the relay reads it in pieces cut anywhere (within a line, a character, a CR LF).
    bool trickle = false;
    size_t next = 0;
    auto answer = [&](Connection& c, int status, const std::string& body, const std::string& extra_headers) {
        if (!trickle) return c.respond(status, body, extra_headers);
        c.write("HTTP/1.1 " + std::to_string(status) + " Test\r\n" + extra_headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
        for (size_t at = 0; at < body.size(); at += 3) c.write(std::string_view(body).substr(at, 3));
        return true;
    };
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            if (r.target == "/elsewhere") {
                answer(c, 200, "data: {\"content\":\"elsewhere\"}", "");
                c.close();
                return;
            }
            const Case& k = cases[next++];
            answer(c, k.status, k.body, k.extra_headers);
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    for (bool in_pieces : {false, true}) {
        trickle = in_pieces;
        next = 0;
        for (const auto& c : cases) {
            // Calls that name their page call are shown as they arrive: that path gives the same answers.
            Settled s;
            kiru::bridge::Reply reply = kiru::testing::capture(s);
            if (in_pieces) reply.set_call({1.5, next});
            table.dispatch("send_to_ai", R"({"payload":{"messages":[]}})", std::move(reply));
            ASSERT_TRUE(shell.settle(s));
            EXPECT_EQ(text(s), c.answer) << c.status << " " << c.body << (in_pieces ? " (in pieces)" : "");
        }
    }
}

// Lets a server go on a step at a time, each when the test says so.
class Steps {
  public:
    void allow(int step) {
        {
            std::lock_guard lock(mutex_);
            allowed_ = step;
        }
        cv_.notify_all();
    }
    // Server side: false when the test never got there.
    bool reached(int step) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return allowed_ >= step; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int allowed_ = 0;
};

std::vector<nlohmann::json> progress_events(const kiru::testing::FakeShell& shell) {
    const std::string prefix = "emit:ai-progress:";
    std::vector<nlohmann::json> out;
    for (const auto& line : shell.log) {
        if (line.rfind(prefix, 0) == 0) out.push_back(nlohmann::json::parse(line.substr(prefix.size())));
    }
    return out;
}

TEST_F(Relay, TheReplySoFarReachesThePageInFewEventsUntilTheExchangeEnds) {
    // The relay's clock stands still unless the test moves it; the shell holds delayed tasks until the test
    // lets them go. Whatever the number of pieces, one event at once and then one task waiting the interval.
    std::atomic<std::chrono::steady_clock::rep> now{0};
    auto clock = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now));
    };
    const kiru::bridge::CallId call{1712345678901.25, 7};
    const std::string more(300, 'x');
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut off" : "ended");
        ThreadedShell shell;
        Steps steps;
        TlsServer server(
            [&](Connection& c) {
                Request r;
                if (!c.read_request(r)) return;
                c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
                auto piece = [&](const std::string& text) {
                    std::string line = "data: {\"content\":\"" + text + "\"}\n";
                    char size[16];
                    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
                    c.write(size + line + "\r\n");
                };
                piece("a");
                if (!steps.reached(1)) return;
                for (char x : more) piece(std::string(1, x));
                if (!steps.reached(2)) return;
                if (!cut) {
                    piece("z");
                    c.write("0\r\n\r\n");
                }
                c.close();
            },
            first_port, last_port);
        auto client = std::make_shared<kiru::platform::CurlClient>(options);
        serve(std::make_shared<kiru::commands::Relay>(shell, std::move(client),
                                                      server.base_url() + "/api/chat", clock));
        now = 0;
        Settled s;
        kiru::bridge::Reply reply = kiru::testing::capture(s);
        reply.set_call(call);
        table.dispatch("send_to_ai", R"({"payload":{"messages":[]}})", std::move(reply));

        // The first piece is shown at once.
        ASSERT_TRUE(shell.run_until([&] { return progress_events(shell).size() == 1; }));
        EXPECT_EQ(
            progress_events(shell)[0],
            (nlohmann::json{{"call", {{"n", 7}, {"s", 1712345678901.25}}}, {"delta", "a"}, {"seq", 0}}));
        // Hundreds more within the interval wait for one task, due when the interval has passed.
        steps.allow(1);
        ASSERT_TRUE(shell.await_timed(1));
        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   kiru::commands::Relay::progress_interval)
                   .count();
        shell.release_timed();
        ASSERT_TRUE(shell.run_until([&] { return progress_events(shell).size() == 2; }));
        auto second = progress_events(shell)[1];
        EXPECT_EQ(second["seq"], 1);
        EXPECT_EQ(second["call"], progress_events(shell)[0]["call"]);
        const std::string delta = second["delta"];
        EXPECT_FALSE(delta.empty());
        EXPECT_EQ(delta, more.substr(0, delta.size()));

        // The exchange ends: its answer is today's, and a task still waiting shows nothing after it.
        steps.allow(2);
        ASSERT_TRUE(shell.settle(s));
        EXPECT_EQ(text(s), cut ? "reject:error decoding response body" : ok_text("a" + more + "z"));
        shell.release_timed();
        shell.run_posted();
        EXPECT_EQ(progress_events(shell).size(), 2u);
        for (auto delay : shell.delays()) EXPECT_EQ(delay, kiru::commands::Relay::progress_interval);
        EXPECT_LE(shell.delays().size(), 2u);
    }
}

TEST_F(Relay, ABurstReachesThePageInEventsOfAtMostTheLimitCutBetweenCharacters) {
    // One piece of 150 KB of two-byte characters, with an odd byte before them so that the limit falls
    // inside one: whole characters in each event, the rest once the interval has passed.
    std::atomic<std::chrono::steady_clock::rep> now{0};
    auto clock = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now));
    };
    std::string burst = "x";
    while (burst.size() < 150'000) burst += "\xD0\xB9";
    Steps steps;
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            std::string line = "data: {\"content\":\"" + burst + "\"}\n";
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            c.write(size + line + "\r\n");
            if (steps.reached(1)) c.write("0\r\n\r\n");
            c.close();
        },
        first_port, last_port);
    serve(std::make_shared<kiru::commands::Relay>(shell,
                                                  std::make_shared<kiru::platform::CurlClient>(options),
                                                  server.base_url() + "/api/chat", clock));
    Settled s;
    kiru::bridge::Reply reply = kiru::testing::capture(s);
    reply.set_call({2, 0});
    table.dispatch("send_to_ai", R"({"payload":{"messages":[]}})", std::move(reply));
    ASSERT_TRUE(shell.run_until([&] { return !progress_events(shell).empty(); }));
    std::string shown;
    for (size_t seq = 0; shown.size() < burst.size(); ++seq) {
        if (seq > 0) {
            ASSERT_TRUE(shell.await_timed(1));
            now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       kiru::commands::Relay::progress_interval)
                       .count();
            shell.release_timed();
            ASSERT_TRUE(shell.run_until([&] { return progress_events(shell).size() > seq; }));
        }
        auto event = progress_events(shell).at(seq);
        EXPECT_EQ(event["seq"], seq);
        const std::string delta = event["delta"];
        EXPECT_LE(delta.size(), kiru::commands::Relay::progress_event_bytes);
        shown += delta;
        if (shown.size() < burst.size()) {
            EXPECT_GT(delta.size(), kiru::commands::Relay::progress_event_bytes - 2);
            EXPECT_EQ(delta.size() % 2, seq == 0 ? 1u : 0u);
        }
    }
    EXPECT_EQ(shown, burst);
    steps.allow(1);
    ASSERT_TRUE(shell.settle(s));
    EXPECT_EQ(text(s), ok_text(burst));
}

TEST_F(Relay, AStoppedCallClosesItsConnectionAndAnswersOnceAsStopped) {
    // The server sends a piece, then waits for the next request on the same connection, which only the
    // client closing ends.
    std::promise<bool> closed;
    auto saw_close = closed.get_future();
    std::atomic<bool> told{false};
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            const std::string line = "data: {\"content\":\"Нач\"}\n";
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            c.write(size + line + "\r\n");
            Request more;
            bool gone = !c.read_request(more);
            if (!told.exchange(true)) closed.set_value(gone);
        },
        first_port, last_port);
    use(server.base_url());
    const kiru::bridge::CallId call{1712345678901.5, 3};
    const std::string call_arg = R"({"call":{"n":3,"s":1712345678901.5}})";
    // Before the call, and for a call of another page session, there is nothing to stop.
    auto none = kiru::testing::call(table, "stop_ai", call_arg);
    EXPECT_EQ(none.answer.value, kiru::bridge::failure_answer("Этот ответ уже не пишется"));

    Settled s;
    kiru::bridge::Reply reply = kiru::testing::capture(s);
    reply.set_call(call);
    table.dispatch("send_to_ai", R"({"payload":{"messages":[]}})", std::move(reply));
    ASSERT_TRUE(shell.run_until([&] { return progress_events(shell).size() == 1; }));
    EXPECT_EQ(kiru::testing::call(table, "stop_ai", R"({"call":{"n":3,"s":1712345678902.5}})").answer.value,
              kiru::bridge::failure_answer("Этот ответ уже не пишется"));
    EXPECT_EQ(kiru::testing::call(table, "stop_ai", call_arg).answer.value, kiru::bridge::ok_answer());
    ASSERT_TRUE(shell.settle(s));
    EXPECT_EQ(text(s), R"({"error":"Ответ остановлен","ok":false,"stopped":true})");
    ASSERT_EQ(saw_close.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(saw_close.get());
    // Once answered it is no longer in flight; a malformed call is refused.
    EXPECT_EQ(kiru::testing::call(table, "stop_ai", call_arg).answer.value,
              kiru::bridge::failure_answer("Этот ответ уже не пишется"));
    EXPECT_TRUE(kiru::testing::call(table, "stop_ai", R"({"call":3})").answer.rejected());
    shell.run_posted();
    EXPECT_EQ(s.times, 1);

    // Stopped at once, before its request may have left: answered as stopped all the same.
    Settled early;
    kiru::bridge::Reply again = kiru::testing::capture(early);
    again.set_call({call.session, 4});
    table.dispatch("send_to_ai", R"({"payload":{"messages":[]}})", std::move(again));
    EXPECT_EQ(kiru::testing::call(table, "stop_ai", R"({"call":{"n":4,"s":1712345678901.5}})").answer.value,
              kiru::bridge::ok_answer());
    ASSERT_TRUE(shell.settle(early));
    EXPECT_EQ(text(early), R"({"error":"Ответ остановлен","ok":false,"stopped":true})");
}

TEST_F(Relay, APageThatReplacedAnotherTakesOverItsAnswers) {
    // Each request streams a piece and then waits for the test; the second and third end at once.
    Steps steps;
    std::atomic<int> served{0};
    TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            int n = served++;
            c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            const std::string line = "data: {\"content\":\"часть " + std::to_string(n) + "\"}\n";
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            c.write(size + line + "\r\n");
            if (n == 0 && !steps.reached(1)) return;
            c.write("0\r\n\r\n");
            c.close();
        },
        first_port, last_port);
    use(server.base_url());
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    const double old_page = now - 60'000;
    auto start_call = [&](Settled& s, double session, std::uint64_t n, const std::string& chat) {
        kiru::bridge::Reply reply = kiru::testing::capture(s);
        reply.set_call({session, n});
        table.dispatch("send_to_ai", R"({"chat":")" + chat + R"(","payload":{"messages":[]}})",
                       std::move(reply));
    };
    auto resume = [&](double session) {
        Settled s;
        kiru::bridge::Reply reply = kiru::testing::capture(s);
        reply.set_call({session, 0});
        table.dispatch("resume_ai", "{}", std::move(reply));
        EXPECT_EQ(s.times, 1);
        return s.answer.value;
    };

    // A call still in flight when the page goes: the next page gets what was shown, then the answer.
    Settled first;
    start_call(first, old_page, 4, "c-one");
    ASSERT_TRUE(shell.run_until([&] { return progress_events(shell).size() == 1; }));
    const double new_page = now - 30'000;
    EXPECT_EQ(resume(old_page), nlohmann::json::array()) << "a page's own calls are not left over";
    EXPECT_EQ(resume(new_page),
              nlohmann::json::parse(R"([{"call":{"n":4,"s":)" + nlohmann::json(old_page).dump() +
                                    R"(},"chat":"c-one","seq":1,"text":"часть 0"}])"));
    Settled followed;
    table.dispatch("follow_ai", R"({"call":{"n":4,"s":)" + nlohmann::json(old_page).dump() + "}}",
                   kiru::testing::capture(followed));
    EXPECT_EQ(followed.times, 0);
    steps.allow(1);
    ASSERT_TRUE(shell.settle(followed));
    EXPECT_EQ(text(followed), ok_text("часть 0"));
    EXPECT_EQ(text(first), ok_text("часть 0"));
    EXPECT_EQ(resume(new_page + 1), nlohmann::json::array()) << "handed over once";

    // A call that ended after the next page began to load: its answer, once. One that ended before: none.
    Settled second, third;
    start_call(second, new_page, 1, "c-two");
    ASSERT_TRUE(shell.settle(second));
    start_call(third, new_page, 2, "c-three");
    ASSERT_TRUE(shell.settle(third));
    auto left = resume(now);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["chat"], "c-two");
    EXPECT_EQ(left[0]["answer"], nlohmann::json::parse(ok_text("часть 1")));
    EXPECT_EQ(left[1]["chat"], "c-three");
    EXPECT_EQ(resume(now + 1), nlohmann::json::array());
    Settled fourth;
    start_call(fourth, now + 1, 1, "c-four");
    ASSERT_TRUE(shell.settle(fourth));
    EXPECT_EQ(resume(now + 3'600'000), nlohmann::json::array());
    // Nor can an unknown call be followed.
    Settled unknown;
    table.dispatch("follow_ai", R"({"call":{"n":9,"s":1}})", kiru::testing::capture(unknown));
    EXPECT_EQ(unknown.answer.value, kiru::bridge::failure_answer("Этот ответ уже не пишется"));
}

TEST_F(Relay, AnErrorBodyReachesTheBannerAsOneLine) {
    const std::string long_line(300, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"oops", "oops"},
        {"\n\n  first   line  \nsecond line\n", "first line"},
        {"<!DOCTYPE html>\n<html><head><title>502 Bad  "
         "Gateway</title></head><body><h1>502</h1></body></html>",
         "502 Bad Gateway"},
        {"<html>\n<body>\n<script>alert(1)</script><center><h1>Сервис &amp; "
         "прокси</h1></center>\n<hr></body>",
         "Сервис & прокси"},
        {long_line, std::string(200, 'x') + "…"},
        {std::string(199, 'x') + "яя", std::string(199, 'x') + "я…"},
        {"", ""},
    };
    for (const auto& [body, line] : cases) EXPECT_EQ(kiru::commands::error_line(body), line) << body;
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

TEST_F(Relay, LoopbackNeverGoesThroughAProxy) {
    RecordingProxy proxy;
    auto answer = [](Connection& c) {
        Request r;
        if (!c.read_request(r)) return;
        c.respond(200, "data: {\"content\":\"direct\"}");
        c.close();
    };
    TlsServer plain(plain_http, answer, first_port, last_port);
    TlsServer tls(answer, first_port, last_port);
    const std::string plain_port = std::to_string(plain.port()), tls_port = std::to_string(tls.port());

    // NO_PROXY absent, or naming only other hosts: it is not what keeps loopback direct.
    for (const std::optional<std::string>& no_proxy :
         {std::optional<std::string>(), std::optional<std::string>("example.com,10.0.0.0/8")}) {
        ScopedEnv env;
        for (const auto& name : proxy_variables) env.set(name, proxy.server.base_url());
        for (const auto& name : no_proxy_variables) env.set(name, no_proxy);
        for (const std::string& base : {"http://127.0.0.1:" + plain_port, "http://localhost:" + plain_port,
                                        "https://127.0.0.1:" + tls_port, "https://localhost:" + tls_port}) {
            use(base);
            EXPECT_EQ(text(send()), ok_text("direct")) << base << " " << no_proxy.value_or("(no NO_PROXY)");
        }
    }
    EXPECT_EQ(plain.requests().size(), 4u);
    EXPECT_EQ(tls.requests().size(), 4u);
    EXPECT_EQ(proxy.asked(), std::vector<std::string>{});
}

TEST_F(Relay, PlainHttpIsOnlyForLoopbackAndIsNeverSentElsewhere) {
    // Nothing listens on the port, so a request that is formed fails to connect; one that is not formed is a
    // builder error. The proxy would see any request that went its way.
    RecordingProxy proxy;
    ScopedEnv env;
    for (const auto& name : proxy_variables) env.set(name, proxy.server.base_url());
    for (const auto& name : no_proxy_variables) env.set(name, std::nullopt);
    auto closed = kiru::testing::reserve_refusing_port(first_port, last_port);
    ASSERT_TRUE(closed);
    const std::string port = std::to_string(closed->port);
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"localhost", true},
        {"LocalHost", true},
        {"[::1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"10.0.0.1", false},
        {"example.invalid", false},
        {"localhost.example", false},
        {"127.0.0.1.example", false},
        {"[::2]", false},
        {"[::ffff:10.0.0.1]", false},
    };
    for (const auto& [host, loopback] : hosts) {
        const std::string url = "http://" + host + ":" + port + "/api/chat";
        use("http://" + host + ":" + port);
        EXPECT_EQ(text(send()),
                  "reject:Ошибка сети: " + std::string(loopback ? "error sending request" : "builder error") +
                      " for url (" + url + ")");
    }
    EXPECT_EQ(proxy.asked(), std::vector<std::string>{});
}

TEST_F(Relay, OtherHostsStillTakeTheProxyTheEnvironmentNames) {
    options.connect_timeout = std::chrono::milliseconds(500);
    TlsServer service(
        [](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            c.respond(200, "data: {\"content\":\"via proxy\"}");
            c.close();
        },
        first_port, last_port);
    RecordingProxy proxy;
    proxy.tunnel_port = service.port();
    for (const std::string variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        ScopedEnv env;
        for (const auto& name : proxy_variables) env.set(name, std::nullopt);
        for (const auto& name : no_proxy_variables) env.set(name, "localhost,example.com");
        env.set(variable, proxy.server.base_url());
        use("https://example.invalid");
        EXPECT_EQ(text(send()), ok_text("via proxy")) << variable;
    }
    EXPECT_EQ(proxy.asked(), std::vector<std::string>(4, "CONNECT example.invalid:443"));
    EXPECT_EQ(targets(service), std::vector<std::string>(4, "/api/chat"));

    // NO_PROXY still names hosts that go direct: here an address of a documentation network, never reached.
    ScopedEnv env;
    env.set("HTTPS_PROXY", proxy.server.base_url());
    env.set("NO_PROXY", "192.0.2.1");
    env.set("no_proxy", std::nullopt);
    use("https://192.0.2.1");
    EXPECT_EQ(text(send()), "reject:Ошибка сети: error sending request for url (https://192.0.2.1/api/chat)");
    EXPECT_EQ(proxy.asked().size(), 4u);
}

TEST_F(Relay, ARedirectStaysOnItsSideOfTheProxy) {
    // The proxy is chosen by the first URL, so a hop between this machine and the network is refused either
    // way; between two hosts on the same side it is followed, and plain HTTP stays loopback only.
    std::string location;
    int status = 307;
    TlsServer service(redirecting(location, status), first_port, last_port);
    TlsServer local(plain_http, redirecting(location, status), first_port, last_port);
    RecordingProxy proxy;
    proxy.tunnel_port = service.port();
    ScopedEnv env;
    for (const auto& name : proxy_variables) env.set(name, proxy.server.base_url());
    for (const auto& name : no_proxy_variables) env.set(name, std::nullopt);

    const std::string public_url = "https://example.invalid", local_url = local.base_url();
    const std::string local_port = std::to_string(local.port());
    const std::string refused = "reject:Ошибка сети: error following redirect for url (";
    struct Case {
        std::string base, location, answer;
        int status = 307;
    };
    const std::vector<Case> cases = {
        {public_url, local_url + "/moved", refused + public_url + "/api/chat)"},
        // libcurl follows any 3xx with a Location, so the rule holds for all of them.
        {public_url, local_url + "/moved", refused + public_url + "/api/chat)", 300},
        {public_url, "https://localhost:" + std::to_string(service.port()) + "/moved",
         refused + public_url + "/api/chat)"},
        {public_url, "//127.0.0.1:" + local_port + "/moved", refused + public_url + "/api/chat)"},
        {public_url, "http://example.invalid/moved",
         "reject:Ошибка сети: builder error for url (http://example.invalid/moved)"},
        {public_url, "/moved", ok_text("at /moved")},
        {local_url, public_url + "/moved", refused + local_url + "/api/chat)"},
        {local_url, "http://example.invalid/moved", refused + local_url + "/api/chat)"},
        {local_url, "http://localhost:" + local_port + "/moved", ok_text("at /moved")},
    };
    for (const auto& c : cases) {
        location = c.location;
        status = c.status;
        use(c.base);
        EXPECT_EQ(text(send()), c.answer) << c.status << " " << c.base << " -> " << c.location;
    }
    EXPECT_EQ(targets(service), (std::vector<std::string>{"/api/chat", "/api/chat", "/api/chat", "/api/chat",
                                                          "/api/chat", "/api/chat", "/moved"}));
    EXPECT_EQ(targets(local), (std::vector<std::string>{"/api/chat", "/api/chat", "/api/chat", "/moved"}));
    EXPECT_EQ(proxy.asked(), std::vector<std::string>(7, "CONNECT example.invalid:443"));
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

TEST_F(Relay, AThrowOnTheWorkerRejectsTheCallAndTheWorkerGoesOn) {
    // Today's client never throws; one that does (out of memory) must not end the program from a thread.
    struct ThrowingClient : kiru::platform::HttpClient {
        void post(std::string, std::string, std::string, Done) override {
            throw std::runtime_error("no room for the request");
        }
    };
    serve(std::make_shared<kiru::commands::Relay>(shell, std::make_shared<ThrowingClient>(),
                                                  "http://127.0.0.1:1/api/chat"));
    EXPECT_EQ(text(send()), "reject:no room for the request");
    EXPECT_EQ(text(send()), "reject:no room for the request");
}

TEST_F(Relay, AClientThatOnlyAnswersWholeBodiesGivesTheSameAnswers) {
    // The interface's fallback for clients without a sink of their own hands the 2xx body over at the end.
    struct WholeBodyClient : kiru::platform::HttpClient {
        void post(std::string, std::string, std::string, Done done) override {
            const long status = workers.empty() ? 200 : 500;
            workers.emplace_back([done = std::move(done), status] {
                done({kiru::platform::HttpOutcome::Stage::answered,
                      status,
                      "data: {\"content\":\"wh\"}\ndata: {\"content\":\"ole\"}",
                      {}});
            });
        }
        ~WholeBodyClient() override {
            for (auto& worker : workers) worker.join();
        }
        std::vector<std::thread> workers;
    };
    serve(std::make_shared<kiru::commands::Relay>(shell, std::make_shared<WholeBodyClient>(),
                                                  "http://127.0.0.1:1/api/chat"));
    Settled s;
    kiru::bridge::Reply reply = kiru::testing::capture(s);
    reply.set_call({3, 1});
    table.dispatch("send_to_ai", R"({"payload":{"messages":[]}})", std::move(reply));
    ASSERT_TRUE(shell.settle(s));
    EXPECT_EQ(text(s), ok_text("whole"));
    EXPECT_EQ(text(send()), site_error("data: {\"content\":\"wh\"}"));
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

TEST_F(Relay, TheGatewaySocketTakesTheChatAsHttpForLocalhostAndNeverAProxy) {
    RuntimeFolder runtime;
    runtime.make_folder();
    TlsServer gateway(plain_http, answer_from_socket, kiru::testing::UnixSocketPath{runtime.socket()});
    // Every proxy variable names a proxy, and NO_PROXY does not name localhost: the socket ignores them.
    RecordingProxy proxy;
    ScopedEnv env;
    for (const auto& name : proxy_variables) env.set(name, proxy.server.base_url());
    for (const auto& name : no_proxy_variables) env.set(name, std::nullopt);
    use_gateway_socket(runtime.dir);

    const std::string big(1'500'000, 'A');
    EXPECT_EQ(text(send(R"({"payload":{"messages":[{"role":"user","content":")" + big + R"("}]}})")),
              ok_text("through the socket"));
    // A runtime folder named with a trailing slash is the same folder.
    use_gateway_socket(runtime.dir + "/");
    EXPECT_EQ(text(send()), ok_text("through the socket"));

    auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Request& r = requests[0];
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "POST /api/chat HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}))
        << r.head;
    EXPECT_EQ(r.header("host"), "localhost");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"messages":[{"content":")" + big + R"(","role":"user"}]})");
    EXPECT_EQ(proxy.asked(), std::vector<std::string>{});
}

TEST_F(Relay, WithNoGatewayOnItsSocketTheRequestFailsNamingLocalhost) {
    const std::string refused =
        "reject:Ошибка сети: error sending request for url (http://localhost/api/chat)";
    RuntimeFolder runtime;
    use_gateway_socket(runtime.dir);
    // No gateway has run: its folder is missing.
    EXPECT_EQ(text(send()), refused);
    // The folder without a socket in it.
    runtime.make_folder();
    EXPECT_EQ(text(send()), refused);
    // A socket left behind by a gateway that ended without removing it: nothing listens.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        runtime.socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_EQ(text(send()), refused);
    // A gateway answering there is reached; once it is gone, the failure is the same again.
    {
        ASSERT_EQ(::unlink(runtime.socket().c_str()), 0);
        TlsServer gateway(plain_http, answer_from_socket, kiru::testing::UnixSocketPath{runtime.socket()});
        EXPECT_EQ(text(send()), ok_text("through the socket"));
    }
    EXPECT_EQ(text(send()), refused);
}

TEST_F(Relay, ASocketFolderSomeoneElseCouldUseIsRefusedBeforeConnecting) {
    // A gateway listens in every case, so whatever is refused was refused by the check, not by the socket.
    // A folder another user made, or may enter, lets that user put a socket there that poses as the gateway.
    struct Case {
        std::string name;
        std::function<void(const RuntimeFolder&)> arrange;
        std::string says;  // after "<folder> "
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"open to all", [](const RuntimeFolder& r) { ::chmod(r.folder().c_str(), 0755); },
         "is open to other users (mode 0755), who could pose as kiru-gateway there and read the chats; make "
         "it "
         "private with: chmod 700 '"},
        {"open to the group", [](const RuntimeFolder& r) { ::chmod(r.folder().c_str(), 0710); },
         "is open to other users (mode 0710)"},
        {"others may only pass", [](const RuntimeFolder& r) { ::chmod(r.folder().c_str(), 0701); },
         "is open to other users (mode 0701)"},
        {"another user's",
         [](const RuntimeFolder& r) { ASSERT_EQ(::chown(r.folder().c_str(), 65534, 65534), 0); },
         "belongs to another user (uid 65534), who could pose as kiru-gateway there and read the chats; "
         "remove it",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root may give a folder away
        RuntimeFolder runtime;
        runtime.make_folder();
        TlsServer gateway(plain_http, answer_from_socket, kiru::testing::UnixSocketPath{runtime.socket()});
        c.arrange(runtime);
        use_gateway_socket(runtime.dir);
        const std::string answer = text(send());
        EXPECT_TRUE(answer.starts_with("reject:Ошибка сети: " + runtime.folder() + " " + c.says)) << answer;
        EXPECT_TRUE(gateway.requests().empty());
    }

    // A symbolic link in the folder's place, even to a private folder with a gateway in it.
    {
        RuntimeFolder runtime;
        const std::string elsewhere = runtime.dir + "/elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        TlsServer gateway(plain_http, answer_from_socket,
                          kiru::testing::UnixSocketPath{elsewhere + "/gateway.sock"});
        ASSERT_EQ(::symlink(elsewhere.c_str(), runtime.folder().c_str()), 0);
        use_gateway_socket(runtime.dir);
        EXPECT_EQ(text(send()), "reject:Ошибка сети: " + runtime.folder() +
                                    " is a symbolic link, not a folder of kiru-gateway's own; remove it");
        EXPECT_TRUE(gateway.requests().empty());
    }
    // A file in its place.
    {
        RuntimeFolder runtime;
        std::ofstream(runtime.folder()) << "x";
        use_gateway_socket(runtime.dir);
        EXPECT_EQ(text(send()), "reject:Ошибка сети: " + runtime.folder() + " is not a folder; remove it");
    }
    // A runtime folder so deep that the socket's path does not fit into a Unix socket's address.
    {
        const std::string deep = "/tmp/" + std::string(100, 'd');
        use_gateway_socket(deep);
        EXPECT_EQ(text(send()), "reject:Ошибка сети: the gateway's socket " + deep +
                                    "/kiru/gateway.sock is longer than the 107 bytes a Unix socket's address "
                                    "holds; set XDG_RUNTIME_DIR to a shorter folder");
    }
}

}  // namespace
