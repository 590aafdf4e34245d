// send_to_ai with a 50 MB chat (twenty screenshots as data URLs, and text) to an HTTPS server on 127.0.0.1,
// side by side with the curl tool posting the same bytes to the same server. Prints:
//   - how long the UI thread is held by the call: dispatch() returning, plus the posted task that settles it;
//   - the relay's own overhead: payload in -> last request byte at the server, and last reply byte sent by
//     the server -> answer settled; against curl: process start -> last request byte at the server, and last
//     reply byte sent -> curl exited.
// Usage: relay_bench [runs]   (the medians of the runs are printed; default 5)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_shell.hpp"
#include "bridge/command_table.hpp"
#include "codec/json_compact.hpp"
#include "codec/json_text.hpp"
#include "commands/relay.hpp"
#include "fake_shell.hpp"
#include "figures.hpp"
#include "platform/curl/curl_client.hpp"
#include "program_table.hpp"
#include "tls_server.hpp"

using kiru::bench::Clock;
using kiru::bench::median;
using kiru::bench::ms;
using kiru::testing::Connection;
using kiru::testing::Request;

namespace {

using kiru::bench::BenchShell;

std::string base64_noise(size_t bytes, std::mt19937_64& rng) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(bytes / 3 * 4, 'A');
    for (char& c : out) c = table[rng() & 63];
    return out;
}

// The page's form: members in its own order, twenty screenshots of ~2.5 MB each, some text.
std::string make_args() {
    std::mt19937_64 rng(42);
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
        nlohmann::json user = {
            {"role", "user"},
            {"content",
             nlohmann::json::array({
                 {{"type", "image_url"},
                  {"image_url", {{"url", "data:image/png;base64," + base64_noise(1'850'000, rng)}}}},
                 {{"type", "text"}, {"text", "Что на экране? Вопрос номер " + std::to_string(i)}},
             })}};
        messages.push_back(user);
        messages.push_back({{"role", "assistant"}, {"content", std::string(2000, 'x') + " ответ"}});
    }
    // The page writes {"payload":{"messages":...,"locale":...,"persona":...}}: put members out of order by
    // hand.
    return "{\"payload\":{\"messages\":" + kiru::codec::dump_compact(messages) +
           ",\"persona\":\"kiru\",\"locale\":\"ru\"}}";
}

struct ServerClock {
    std::mutex m;
    Clock::time_point request_done, reply_sent;
    size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto& pki = kiru::testing::test_pki();
    std::string reply_body;
    for (int i = 0; i < 200; ++i)
        reply_body += "data: {\"content\":\"кусок ответа " + std::to_string(i) + " \"}\n";
    reply_body += "data: [DONE]\n";

    ServerClock clock;
    kiru::testing::TlsServer server(
        [&](Connection& c) {
            Request r;
            if (!c.read_request(r)) return;
            auto got = r.completed;
            c.respond(200, reply_body);
            c.close();
            std::lock_guard lock(clock.m);
            clock.request_done = got;
            clock.reply_sent = Clock::now();
            clock.bytes = r.body.size();
        },
        18450, 18469);

    const std::string args = make_args();
    std::printf("payload: %.1f MB of arguments text\n", args.size() / 1e6);

    // The body curl sends: what the relay writes.
    auto t_prep = Clock::now();
    auto payload = kiru::bridge::extract_arg_from_text(
        kiru::bridge::Command{"send_to_ai", kiru::bridge::ArgSpec{"payload"}, {}, {}}, args);
    auto t_parsed = Clock::now();
    const std::string body = kiru::codec::dump_compact(*payload);
    auto t_dumped = Clock::now();
    auto t_fast = Clock::now();
    auto fast = kiru::codec::member_compact(args, "payload");
    auto t_fast_done = Clock::now();
    if (!fast || *fast != body) {
        std::fprintf(stderr, "the fast writer and the ordinary one disagree\n");
        return 1;
    }
    std::printf(
        "body %.1f MB, off the UI thread: simdjson read + write %.0f ms (nlohmann: parse %.0f ms, write %.0f "
        "ms)\n",
        body.size() / 1e6, ms(t_fast_done - t_fast), ms(t_parsed - t_prep), ms(t_dumped - t_parsed));
    const std::string body_file = pki.dir + "/body.json";
    std::ofstream(body_file, std::ios::binary) << body;

    BenchShell shell;
    kiru::platform::CurlOptions options;
    options.ca_pem = pki.ca_pem;
    auto relay = std::make_shared<kiru::commands::Relay>(
        shell, std::make_shared<kiru::platform::CurlClient>(options), server.base_url() + "/api/chat");
    kiru::testing::FakeOpener opener;
    auto table = kiru::testing::program_table(shell, opener, {.relay = relay});

    std::vector<double> ui_block, ui_dispatch, ui_settle, relay_up, relay_down, curl_up, curl_down;
    for (int run = 0; run < runs; ++run) {
        // The relay.
        // The channel hands over its own string, with the room for the reader's padding the host leaves.
        std::string copy;
        copy.reserve(args.size() + kiru::codec::read_padding);
        copy.append(args);
        bool answered = false, ok = false;
        auto t0 = Clock::now();
        table.dispatch("send_to_ai", std::move(copy), kiru::bridge::Reply([&](kiru::bridge::Answer a) {
                           answered = true;
                           ok = !a.rejected() && a.text.starts_with("{\"ok\":true");
                       }));
        auto dispatch_time = Clock::now() - t0;
        auto settle_time = shell.run_one();
        auto t_answer = Clock::now();
        if (!answered || !ok) {
            std::fprintf(stderr, "the relay call failed\n");
            return 1;
        }
        {
            std::lock_guard lock(clock.m);
            if (clock.bytes != body.size()) {
                std::fprintf(stderr, "the server got %zu bytes, expected %zu\n", clock.bytes, body.size());
                return 1;
            }
            relay_up.push_back(ms(clock.request_done - t0));
            relay_down.push_back(ms(t_answer - clock.reply_sent));
        }
        ui_block.push_back(ms(dispatch_time + settle_time));
        ui_dispatch.push_back(ms(dispatch_time));
        ui_settle.push_back(ms(settle_time));

        server.forget_requests();

        // curl, posting the same bytes.
        auto c0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execlp("curl", "curl", "-s", "-o", "/dev/null", "--cacert", pki.ca_pem_path.c_str(), "-H",
                   "content-type: application/json", "-H", "Expect:", "--data-binary",
                   ("@" + body_file).c_str(), (server.base_url() + "/api/chat").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        auto c_end = Clock::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        server.forget_requests();
        std::lock_guard lock(clock.m);
        curl_up.push_back(ms(clock.request_done - c0));
        curl_down.push_back(ms(c_end - clock.reply_sent));
    }

    double up = median(relay_up), down = median(relay_down), cup = median(curl_up), cdown = median(curl_down);
    std::printf("runs: %d (medians)\n", runs);
    std::printf("UI thread held by a call: %.2f ms (goal <= 50 ms; dispatch %.2f ms + settling %.2f ms)\n",
                median(ui_block), median(ui_dispatch), median(ui_settle));
    std::printf("payload in -> last byte at the server: relay %.0f ms, curl %.0f ms\n", up, cup);
    std::printf("last reply byte sent -> answer: relay %.1f ms, curl (until it exits) %.1f ms\n", down,
                cdown);
    std::printf("relay / curl, end to end: %.2fx (goal <= 1.2x)\n", (up + down) / (cup + cdown));
    return 0;
}
