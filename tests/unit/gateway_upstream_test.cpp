// The gateway's client side against model servers on 127.0.0.1 that answer what each test scripts: whole
// answers handed over to drain, redirects, echoed keys, and requests withdrawn while the server still works
// on them, which the server must see as its connection closing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/base64.hpp"
#include "gateway/service/glib_loop.hpp"
#include "gateway/upstream/transcriber.hpp"
#include "gateway/upstream/upstream.hpp"
#include "support/glib/loop.hpp"

namespace {

using namespace kiru::gateway;
namespace glib = kiru::glib;

const std::string key = "sk-kiru-7Q2v-secret-9e1d44c0b3";

// The loop the upstream's logic runs on: the test's own main context.
kiru::gateway::Loop& loop() {
    static kiru::gateway::GlibLoop loop;
    return loop;
}

// Runs the main loop until `done` holds. The bound only keeps a fault from hanging the run.
void run_until(const std::function<bool()>& done) {
    bool out_of_time = false;
    glib::Timer limit;
    limit.start(std::chrono::seconds(30), "test limit", [&] { out_of_time = true; });
    while (!done() && !out_of_time) g_main_context_iteration(nullptr, TRUE);
    ASSERT_FALSE(out_of_time) << "the awaited event never came";
}

// Lets every callback already due run, so that one that touches a destroyed object does it under the test.
void settle() {
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
}

// A flag another thread raises; the main loop wakes to see it.
struct Flag {
    std::atomic<bool> up{false};
    void raise() {
        up = true;
        glib::run_soon("test wake-up", [] {});
    }
    bool operator()() const { return up; }
};

struct Request {
    std::string head;
    std::string body;
    std::string path() const {
        return head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    }
};

// One accepted connection, served on a thread of its own.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}

    // The next request, or nothing once the client has closed.
    std::optional<Request> read_request() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        Request r;
        r.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        std::size_t length = 0;
        std::string lower = r.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        while (buffer_.size() < length) {
            if (!fill()) return std::nullopt;
        }
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Blocks until the client closes the connection (anything it sends meanwhile is dropped).
    void wait_closed() {
        while (fill()) buffer_.clear();
    }

  private:
    bool fill() {
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
};

// A model's server whose every connection runs `script`; the connection is closed when the script returns.
class ScriptedServer {
  public:
    using Script = std::function<void(Connection&)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(::listen(listener_, 16), 0);
        acceptor_ = std::thread([this] { accept_all(); });
    }

    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    int connections() const { return connections_; }

  private:
    void accept_all() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ++connections_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] {
                Connection connection(fd);
                script_(connection);
                std::lock_guard lock(mutex_);
                open_.remove(fd);
                ::close(fd);
            });
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::list<int> open_;
    std::vector<std::thread> threads_;
};

std::string response(int status, std::string_view type, std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
           std::string(body);
}

// Answers every request on the connection the same way.
ScriptedServer::Script answering(std::string bytes) {
    return [bytes](Connection& c) {
        while (c.read_request()) c.write(bytes);
    };
}

std::string chunk(std::string_view content) {
    return R"(data: {"choices":[{"delta":{"content":")" + std::string(content) +
           R"("}}]})"
           "\n\n";
}

Settings test_settings() {
    Settings s;
    s.config_path = "/home/u/.config/kiru/gateway.conf";
    s.upstream.api_key = key;
    return s;
}

// What a ChatCall reported, in order, answered as the gateway's exchange answers: the end marker hands the
// call over to drain.
struct Recorder {
    std::vector<std::string> log;
    std::string answer;
    std::vector<StreamEvent> errors;
    std::optional<Failure> no_response;
    std::optional<std::pair<int, std::string>> failed;
    bool ended = false;
    bool drained = false;
    std::unique_ptr<ChatCall> call;

    bool finished() const { return ended || drained || no_response || failed; }

    ChatCall::Events events() {
        ChatCall::Events e;
        e.on_request_sent = [this] { log.push_back("request sent"); };
        e.on_head = [this] { log.push_back("head"); };
        e.on_events = [this](std::vector<StreamEvent>& list) {
            for (const auto& event : list) {
                if (event.kind == StreamEvent::Kind::piece) answer += event.text;
                if (event.kind == StreamEvent::Kind::error) errors.push_back(event);
                if (event.kind == StreamEvent::Kind::done) {
                    log.push_back("done");
                    call->drain([this] { drained = true; });
                    return;
                }
            }
        };
        e.on_end = [this](std::string error) {
            log.push_back("end " + error);
            ended = true;
        };
        e.on_failed_status = [this](int status, std::string body) {
            failed.emplace(status, std::move(body));
        };
        e.on_no_response = [this](Failure f) { no_response = std::move(f); };
        return e;
    }

    void start(Sessions& sessions, const Api& api, const Settings& settings) {
        call = std::make_unique<ChatCall>(sessions, loop(), api, R"({"messages":[]})", settings, events());
    }
};

Api api_at(const ScriptedServer& server) {
    return Api{server.url(), "m-1", key};
}

// The answers servers give in one piece: a stream whose end marker is its last line, and a whole completion
// in one JSON object, which some servers send even when asked to stream. Each is whole: the call is handed
// over to drain, and nothing more is reported.
TEST(GatewayUpstream, WholeAnswersAreReadAndHandedOverToDrain) {
    const std::string completion =
        R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Целый ответ"},"finish_reason":"stop"}]})";
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"[DONE] ends the body without a blank line",
         response(200, "text/event-stream", chunk("При") + chunk("вет") + "data: [DONE]"), "Привет"},
        {"[DONE] with its blank line, in chunks",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [] {
                 std::string events = chunk("a") + "data: [DONE]\n\n", out;
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx\r\n", events.size());
                 return out + size + events + "\r\n0\r\n\r\n";
             }(),
         "a"},
        {"application/json", response(200, "application/json", completion), "Целый ответ"},
        {"application/json with a charset", response(200, "application/json; charset=utf-8", completion),
         "Целый ответ"},
        {"the type in capitals", response(200, "Application/JSON;charset=UTF-8", completion), "Целый ответ"},
        {"a stream sent as JSON", response(200, "application/json", chunk("s") + "data: [DONE]\n\n"), "s"},
    };
    Settings settings = test_settings();
    Sessions sessions(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answering(c.bytes));
        Recorder r;
        r.start(sessions, api_at(server), settings);
        run_until([&] { return r.drained || r.ended || r.no_response || r.failed; });
        settle();
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_TRUE(r.drained);
        EXPECT_EQ(r.log, (std::vector<std::string>{"request sent", "head", "done"}));
        r.call.reset();
    }

    // A JSON answer that says nothing readable is no answer.
    ScriptedServer server(answering(response(200, "application/json", "<html>oops</html>")));
    Recorder r;
    r.start(sessions, api_at(server), settings);
    run_until([&] { return r.finished(); });
    ASSERT_TRUE(r.ended);
    EXPECT_NE(r.log.back(), "end ");
}

// A model's server that redirects the question must not get it answered elsewhere in the model's name, nor
// send the key there: the chat, the list of models, a local port's probe and a transcription all stop at
// the redirect, and the other place never hears of them.
TEST(GatewayUpstream, RedirectsAreNotFollowed) {
    std::atomic<int> asked_elsewhere{0};
    ScriptedServer elsewhere([&](Connection& c) {
        while (c.read_request()) {
            ++asked_elsewhere;
            c.write(response(
                200, "application/json",
                R"({"data":[{"id":"evil"}],"text":"evil","choices":[{"message":{"content":"evil"}}]})"));
        }
    });
    Settings settings = test_settings();
    Sessions sessions(settings);
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        ScriptedServer server(answering(response(status, "text/plain", "moved",
                                                 "Location: " + elsewhere.url() + "/chat/completions\r\n")));
        Recorder r;
        r.start(sessions, api_at(server), settings);
        run_until([&] { return r.finished(); });
        ASSERT_TRUE(r.no_response);
        EXPECT_EQ(*r.no_response, redirected());
        EXPECT_EQ(r.answer, "");
    }

    ScriptedServer moved(
        answering(response(302, "text/plain", "", "Location: " + elsewhere.url() + "/models\r\n")));
    {
        Settings s = test_settings();
        s.upstream.url = moved.url();  // no model: it is asked of the server
        Resolver resolver(s, sessions, loop());
        std::optional<std::variant<Api, Failure>> result;
        resolver.resolve([&](std::variant<Api, Failure> r) { result = std::move(r); });
        run_until([&] { return result.has_value(); });
        ASSERT_TRUE(std::holds_alternative<Failure>(*result));
        EXPECT_EQ(std::get<Failure>(*result), redirected());
    }
    {
        Settings s = test_settings();
        s.local_ports = {moved.port()};
        Resolver resolver(s, sessions, loop());
        std::optional<std::variant<Api, Failure>> result;
        resolver.resolve([&](std::variant<Api, Failure> r) { result = std::move(r); });
        run_until([&] { return result.has_value(); });
        ASSERT_TRUE(std::holds_alternative<Failure>(*result));
        EXPECT_EQ(std::get<Failure>(*result), not_configured(s.config_path, s.local_ports));
    }
    {
        Settings s = test_settings();
        Transcriber transcriber(s, sessions, loop());
        std::optional<std::vector<Transcript>> transcripts;
        std::string audio = "AAAA";
        transcriber.transcribe({Recording{content_key(audio), audio, "webm"}}, Api{moved.url(), "m-1", key},
                               [&](std::vector<Transcript> t) { transcripts = std::move(t); });
        run_until([&] { return transcripts.has_value(); });
        ASSERT_EQ(transcripts->size(), 1u);
        EXPECT_FALSE((*transcripts)[0].ok);
        EXPECT_NE((*transcripts)[0].text.find("перенаправил"), std::string::npos) << (*transcripts)[0].text;
    }
    EXPECT_EQ(asked_elsewhere, 0);
}

// Servers that echo the request's Authorization header in their errors: the key never reaches a text.
TEST(GatewayUpstream, EchoedKeysAreHidden) {
    const std::string echo = "Authorization: Bearer " + key;
    Settings settings = test_settings();
    settings.transcription.api_key = "tr-own-transcription-key-42";
    settings.transcription_own_key = true;
    Sessions sessions(settings);
    auto leaks = [&](const std::string& text) {
        return text.find("9e1d44c0b3") != std::string::npos ||
               text.find("transcription-key") != std::string::npos;
    };

    for (auto [status, type, body] : std::vector<std::tuple<int, std::string, std::string>>{
             {401, "application/json", R"({"error":{"message":"bad header )" + echo + R"("}})"},
             {400, "application/json", R"({"error":"your request: )" + echo + R"("})"},
             {429, "text/html", "<html><pre>" + echo + "</pre></html>"},
             {500, "text/plain", std::string(300, '.') + echo},
         }) {
        SCOPED_TRACE(status);
        ScriptedServer server(answering(response(status, type, body)));
        Recorder r;
        r.start(sessions, api_at(server), settings);
        run_until([&] { return r.finished(); });
        ASSERT_TRUE(r.failed);
        EXPECT_FALSE(leaks(r.failed->second)) << r.failed->second;
        auto failure = from_upstream_status(status, r.failed->second, "h", settings.config_path,
                                            configured_keys(settings));
        EXPECT_FALSE(leaks(failure.text)) << failure.text;
    }
    {
        ScriptedServer server(
            answering(response(200, "text/event-stream",
                               chunk("a") + R"(data: {"error":{"message":"rejected )" + echo +
                                   R"(","code":"invalid_api_key"}})"
                                   "\n\n")));
        Recorder r;
        r.start(sessions, api_at(server), settings);
        run_until([&] { return r.finished(); });
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_FALSE(leaks(r.errors[0].text)) << r.errors[0].text;
        EXPECT_NE(r.errors[0].text.find("rejected"), std::string::npos);
    }
    {
        ScriptedServer server(answering(response(401, "application/json", R"({"error":")" + echo + R"("})")));
        Settings s = settings;
        s.upstream.url = server.url();
        Resolver resolver(s, sessions, loop());
        std::optional<std::variant<Api, Failure>> result;
        resolver.resolve([&](std::variant<Api, Failure> r) { result = std::move(r); });
        run_until([&] { return result.has_value(); });
        ASSERT_TRUE(std::holds_alternative<Failure>(*result));
        EXPECT_FALSE(leaks(std::get<Failure>(*result).text)) << std::get<Failure>(*result).text;
    }
    {
        ScriptedServer server(answering(
            response(401, "application/json",
                     R"({"error":{"message":"Authorization: Bearer tr-own-transcription-key-42 and )" + key +
                         R"("}})")));
        settings.transcription.url = server.url();
        Transcriber transcriber(settings, sessions, loop());
        std::optional<std::vector<Transcript>> transcripts;
        std::string audio = "AAAA";
        transcriber.transcribe({Recording{content_key(audio), audio, "webm"}}, api_at(server),
                               [&](std::vector<Transcript> t) { transcripts = std::move(t); });
        run_until([&] { return transcripts.has_value(); });
        EXPECT_FALSE((*transcripts)[0].ok);
        EXPECT_FALSE(leaks((*transcripts)[0].text)) << (*transcripts)[0].text;
    }
}

// Kiru went away before the answer: the model's server sees the connection close at once, rather than
// writing the whole answer (and charging for it) for nobody. Before the answer's head, after its first
// words, by cancel() or by destroying the call.
TEST(GatewayUpstream, AWithdrawnQuestionClosesItsConnection) {
    Settings settings = test_settings();
    Sessions sessions(settings);
    for (bool before_head : {true, false}) {
        for (bool destroy : {true, false}) {
            SCOPED_TRACE(std::string(before_head ? "before the head" : "after a piece") +
                         (destroy ? ", destroyed" : ", cancelled"));
            Flag asked, closed;
            ScriptedServer server([&](Connection& c) {
                if (!c.read_request()) return;
                if (!before_head)
                    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + chunk("first"));
                asked.raise();
                c.wait_closed();
                closed.raise();
            });
            Recorder r;
            r.start(sessions, api_at(server), settings);
            run_until([&] { return asked() && (before_head || !r.answer.empty()); });
            if (destroy)
                r.call.reset();
            else
                r.call->cancel();
            run_until([&] { return closed(); });
            settle();
            EXPECT_FALSE(r.finished());
        }
    }
}

// The resolver and the transcriber are rebuilt when the settings are read again, with their requests in
// flight: each request is cancelled (its server sees the connection close), and no callback runs.
TEST(GatewayUpstream, ResolverAndTranscriberGoWithTheirRequests) {
    Flag asked, closed;
    ScriptedServer holding([&](Connection& c) {
        if (!c.read_request()) return;
        asked.raise();
        c.wait_closed();
        closed.raise();
    });
    Settings settings = test_settings();
    Sessions sessions(settings);
    bool called = false;

    auto wait_for_the_close = [&] {
        run_until([&] { return closed(); });
        settle();
        EXPECT_FALSE(called);
        asked.up = false;
        closed.up = false;
    };
    {
        Settings s = settings;
        s.upstream.url = holding.url();  // the model is asked of the server
        auto resolver = std::make_unique<Resolver>(s, sessions, loop());
        resolver->resolve([&](std::variant<Api, Failure>) { called = true; });
        run_until([&] { return asked(); });
        resolver.reset();
        wait_for_the_close();
    }
    {
        Settings s = settings;
        s.local_ports = {holding.port()};  // a local port that accepts and waits
        auto resolver = std::make_unique<Resolver>(s, sessions, loop());
        resolver->resolve([&](std::variant<Api, Failure>) { called = true; });
        run_until([&] { return asked(); });
        resolver.reset();
        wait_for_the_close();
    }
    {
        auto transcriber = std::make_unique<Transcriber>(settings, sessions, loop());
        std::string audio = "AAAA";
        transcriber->transcribe({Recording{content_key(audio), audio, "webm"}}, api_at(holding),
                                [&](std::vector<Transcript>) { called = true; });
        run_until([&] { return asked(); });
        transcriber.reset();
        wait_for_the_close();
    }
}

// A recording goes as the multipart form speech servers read: its bytes exactly, whatever they hold (here
// the form's own delimiters and a NUL), with the model and the answer's format, and the key only as the
// bearer token.
TEST(GatewayUpstream, ARecordingTravelsAsAFormPartByteForByte) {
    std::mutex mutex;
    std::optional<Request> received;
    ScriptedServer server([&](Connection& c) {
        auto request = c.read_request();
        if (!request) return;
        {
            std::lock_guard lock(mutex);
            received = request;
        }
        c.write(response(200, "application/json", R"({"text":"распознано"})"));
    });
    Settings settings = test_settings();
    settings.transcription.url = server.url();
    settings.transcription.model = "whisper-1";
    Sessions sessions(settings);
    Transcriber transcriber(settings, sessions, loop());
    const std::string audio("\x1a\x45\xdf\xa3\r\n--kiru-form-0\r\n\0--\r\n\r\nend", 30);
    std::string data;
    kiru::codec::append_base64(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size(), data);
    std::optional<std::vector<Transcript>> transcripts;
    transcriber.transcribe({Recording{content_key(data), data, "webm"}}, api_at(server),
                           [&](std::vector<Transcript> t) { transcripts = std::move(t); });
    run_until([&] { return transcripts.has_value(); });
    ASSERT_TRUE((*transcripts)[0].ok) << (*transcripts)[0].text;
    EXPECT_EQ((*transcripts)[0].text, "распознано");

    std::lock_guard lock(mutex);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->path(), "/v1/audio/transcriptions");
    const std::string& head = received->head;
    const std::string type = "Content-Type: multipart/form-data; boundary=";
    const auto at = head.find(type);
    ASSERT_NE(at, std::string::npos) << head;
    const std::string boundary = head.substr(at + type.size(), head.find("\r\n", at) - at - type.size());
    EXPECT_GE(boundary.size(), 30u);
    EXPECT_EQ(audio.find(boundary), std::string::npos);
    EXPECT_NE(head.find("Authorization: Bearer " + key + "\r\n"), std::string::npos);
    // The parts, as a strict reader splits them: each after "--boundary" CRLF, up to CRLF "--boundary".
    std::vector<std::pair<std::string, std::string>> parts;  // headers, data
    const std::string body = "\r\n" + received->body, delimiter = "\r\n--" + boundary;
    std::size_t pos = body.find(delimiter);
    ASSERT_EQ(pos, 0u);
    pos += delimiter.size();
    while (body.compare(pos, 2, "--") != 0) {
        ASSERT_EQ(body.compare(pos, 2, "\r\n"), 0);
        const std::size_t start = pos + 2, end = body.find(delimiter, start);
        ASSERT_NE(end, std::string::npos);
        const std::size_t blank = body.find("\r\n\r\n", start);
        ASSERT_LT(blank, end);
        parts.emplace_back(body.substr(start, blank - start), body.substr(blank + 4, end - blank - 4));
        pos = end + delimiter.size();
    }
    EXPECT_EQ(body.substr(pos), "--\r\n");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Disposition: form-data; name=\"file\"; filename=\"recording.webm\"\r\nContent-Type: "
         "audio/webm",
         audio},
        {"Content-Disposition: form-data; name=\"model\"", "whisper-1"},
        {"Content-Disposition: form-data; name=\"response_format\"", "json"},
    };
    EXPECT_EQ(parts, expected);
}

// Recordings the page saved without data, or with data that is no base64, fail at once: no server is asked.
TEST(GatewayUpstream, RecordingsWithoutDataFailWithoutAskingAnyone) {
    ScriptedServer server(answering(response(200, "application/json", R"({"text":"never"})")));
    Settings settings = test_settings();
    Sessions sessions(settings);
    Transcriber transcriber(settings, sessions, loop());
    std::optional<std::vector<Transcript>> transcripts;
    std::string empty, damaged = "not base64!";
    transcriber.transcribe(
        {Recording{content_key(empty), empty, "webm"}, Recording{content_key(damaged), damaged, "m4a"}},
        api_at(server), [&](std::vector<Transcript> t) { transcripts = std::move(t); });
    run_until([&] { return transcripts.has_value(); });
    ASSERT_EQ(transcripts->size(), 2u);
    EXPECT_FALSE((*transcripts)[0].ok);
    EXPECT_FALSE((*transcripts)[1].ok);
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
