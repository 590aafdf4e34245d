#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/call_assembly.hpp"
#include "codec/json_compact.hpp"

using kiru::bridge::Answer;
using kiru::bridge::CallAssembly;
using kiru::bridge::parse_call_query;
using kiru::bridge::Reply;

namespace {

TEST(CallQuery, ReadsWhatThePageWritesAndRefusesTheRest) {
    auto q = parse_call_query("POST", "kiru://app/call?s=1767386400123.456&n=7&c=save%5Fchats&l=12&k=3&p=2");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->session, 1767386400123.456);
    EXPECT_EQ(q->seq, 7u);
    EXPECT_EQ(q->name, "save_chats");
    EXPECT_EQ(q->length, 12u);
    EXPECT_EQ(q->parts, 3u);
    EXPECT_EQ(q->part, 2u);

    auto plain = parse_call_query("POST", "kiru://app/call?s=0&n=0&c=");
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::make_tuple(plain->name, plain->length, plain->part, plain->parts),
              std::make_tuple(std::string(), std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1}));
    // As GLib reads a query: '+' is no space, the last of a repeated key wins, a trailing '&' is nothing.
    auto forms = parse_call_query("POST", "kiru://app/call?s=1&n=0&c=a+b&n=4&c=x%C3%A9=&");
    ASSERT_TRUE(forms);
    EXPECT_EQ(forms->seq, 4u);
    EXPECT_EQ(forms->name, "x\xC3\xA9=");

    const char* malformed[] = {
        "kiru://app/call",
        "kiru://app/call?",
        "kiru://app/call?n=0&c=x",
        "kiru://app/call?s=&n=0&c=x",
        "kiru://app/call?s=x&n=0&c=x",
        "kiru://app/call?s=1x&n=0&c=x",
        "kiru://app/call?s=-1&n=0&c=x",
        "kiru://app/call?s=1e999&n=0&c=x",
        "kiru://app/call?s=nan&n=0&c=x",
        "kiru://app/call?s=1&c=x",
        "kiru://app/call?s=1&n=0",
        "kiru://app/call?s=1&n=-1&c=x",
        "kiru://app/call?s=1&n=1.5&c=x",
        "kiru://app/call?s=1&n=9007199254740993&c=x",
        "kiru://app/call?s=1&n=0&c=x&l=18446744073709551616",
        "kiru://app/call?s=1&n=0&c=x&k=0",
        "kiru://app/call?s=1&n=0&c=x&p=1&k=1",
        "kiru://app/call?s=1&n=0&c=x&k=65537",
        "kiru://app/call?s=1&n=0&c=x&&l=1",  // a pair without '='
        "kiru://app/call?s=1&n=0&c=x&flag",
        "kiru://app/call?s=1&n=0&c=%zz",
        "kiru://app/call?s=1&n=0&c=%4",
        "kiru://app/call?s=1&n=0&c=a%00b",  // NUL
        "kiru://app/call?s=1&n=0&c=%FF",    // not UTF-8
    };
    for (const char* uri : malformed) EXPECT_FALSE(parse_call_query("POST", uri)) << uri;
    EXPECT_FALSE(parse_call_query("GET", "kiru://app/call?s=1&n=0&c=x"));
    EXPECT_TRUE(parse_call_query("POST", "kiru://app/call?s=1&n=0&c=x&k=65536&p=65535"));
}

// GTK sets the user's locale, and in many the decimal separator is a comma: a time origin with a fraction
// must still read as a session.
TEST(CallQuery, TheSessionReadsTheSameInEveryLocale) {
    const char* comma = nullptr;
    // The last is the Windows C runtime's name of the same locale.
    for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "Russian_Russia.1251"}) {
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    }
    // Machines with only the C locale (CI's) make one from glibc's sources, in a folder of the test's own.
    std::string made;
#ifndef _WIN32
    if (!comma) {
        char folder[] = "/tmp/kiru-locale-XXXXXX";
        if (::mkdtemp(folder)) {
            made = folder;
            const std::string command =
                "localedef -i ru_RU -f UTF-8 " + made + "/ru_RU.UTF-8 >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0 && ::setenv("LOCPATH", folder, 1) == 0 &&
                std::setlocale(LC_NUMERIC, "ru_RU.UTF-8"))
                comma = "ru_RU.UTF-8 (made for the test)";
        }
    }
#endif
    auto q = parse_call_query("POST", "kiru://app/call?s=1767386400123.456&n=0&c=x");
    std::setlocale(LC_NUMERIC, "C");
#ifndef _WIN32
    if (!made.empty()) {
        ::unsetenv("LOCPATH");
        std::filesystem::remove_all(made);
    }
#endif
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma is installed, and localedef made none";
    ASSERT_TRUE(q) << comma;
    EXPECT_EQ(q->session, 1767386400123.456);
}

// The engine's loop: reads end here, later, as GIO's do.
struct Loop {
    std::deque<std::function<void()>> tasks;
    void run() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

struct FakeRequest : CallAssembly::Request {
    Loop& loop;
    std::string body;
    bool has_body;
    std::size_t chunk;  // the most one read gives
    std::size_t at = 0;
    bool failing = false;  // the next read fails
    bool holding = false;  // reads wait until released
    std::function<void()> held;
    std::vector<std::string> answers;  // wire forms; as the engine's, only the first answer counts

    FakeRequest(Loop& l, std::string b, bool with_body, std::size_t c)
        : loop(l), body(std::move(b)), has_body(with_body), chunk(c) {}
    void answer(Answer a) noexcept override {
        if (answers.empty()) answers.push_back(kiru::bridge::encode_answer(a));
    }
    bool open_body() override { return has_body; }
    void read(std::span<char> into, Read done) override {
        std::size_t n = std::min({into.size(), body.size() - at, chunk});
        std::memcpy(into.data(), body.data() + at, n);
        at += n;
        auto task = [done = std::move(done), n, fail = failing] {
            done(fail ? std::nullopt : std::optional(n));
        };
        if (holding) {
            held = std::move(task);
        } else {
            loop.tasks.push_back(std::move(task));
        }
    }
};

struct Assembly : ::testing::Test {
    Loop loop;
    CallAssembly::TimePoint now{};
    std::vector<std::string> ran;  // "name args"
    std::size_t spare = 0;         // capacity past the last call's arguments
    int wakes = 0;
    std::vector<std::shared_ptr<FakeRequest>> requests;
    CallAssembly calls{[this](std::string name, std::string args, Reply reply) {
                           spare = args.capacity() - args.size();
                           ran.push_back(name + " " + args);
                           reply.resolve(name);
                       },
                       [this](std::function<void()> task) { loop.tasks.push_back(std::move(task)); },
                       [this] { ++wakes; }, [this] { return now; }};

    std::shared_ptr<FakeRequest> send(const std::string& query, std::string body, bool with_body = true,
                                      std::size_t chunk = std::size_t(-1)) {
        auto request = std::make_shared<FakeRequest>(loop, std::move(body), with_body, chunk);
        requests.push_back(request);
        calls.take(request, parse_call_query("POST", "kiru://app/call?" + query));
        return request;
    }
    static std::vector<std::string> one(std::string wire) { return {std::move(wire)}; }

    void TearDown() override {
        loop.run();
        // Every request is answered, whatever became of its call.
        for (const auto& r : requests) EXPECT_EQ(r->answers.size(), 1u) << r->body;
        EXPECT_EQ(calls.in_flight(), 0u);
        EXPECT_EQ(calls.assembling(), 0u);
    }
};

TEST_F(Assembly, PartsArePutTogetherInOrderWithRoomForTheReaders) {
    // The second part first, a stranger claiming to belong, then the first, read a few bytes at a time.
    auto second = send("s=1&n=0&c=open&l=9&k=2&p=1", "5}");
    auto stranger = send("s=1&n=0&c=open&l=9&k=3&p=2", "");
    auto again = send("s=1&n=0&c=open&l=9&k=2&p=1", "6}");
    loop.run();
    EXPECT_TRUE(second->answers.empty());
    EXPECT_EQ(stranger->answers, one(R"({"e":"malformed call: a part that does not belong to it"})"));
    EXPECT_EQ(again->answers, stranger->answers);
    auto first = send("s=1&n=0&c=open&l=9&k=2&p=0", R"({"url":)", true, 3);
    loop.run();
    EXPECT_EQ(ran, std::vector<std::string>{R"(open {"url":5})"});
    EXPECT_GE(spare, kiru::codec::read_padding);
    EXPECT_EQ(first->answers, one(R"({"v":"open"})"));
    EXPECT_EQ(second->answers, one(R"({"v":null})"));
    EXPECT_GT(wakes, 0);

    // Parts without a body add nothing; a part already read does not come again.
    auto empty = send("s=1&n=1&c=none&k=2&p=0", "", false);
    auto late = send("s=1&n=0&c=open&l=9&k=2&p=0", "{}");
    send("s=1&n=1&c=none&k=2&p=1", "", false);
    loop.run();
    EXPECT_EQ(ran.back(), "none ");
    EXPECT_EQ(late->answers.size(), 1u);
    EXPECT_NE(late->answers[0], R"({"v":"open"})");
}

TEST_F(Assembly, BodiesLongerThanAnnouncedAreReadWhole) {
    // The page said 2 bytes; the body is several pieces of the spill buffer long, and longer than a piece.
    std::string text = "[\"" + std::string(CallAssembly::piece + 10000, 'x') + "\"]";
    send("s=1&n=0&c=long&l=2", text, true, 3000);
    loop.run();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], "long " + text);
    EXPECT_GE(spare, kiru::codec::read_padding);
    // And one shorter than announced ends where the body ends.
    send("s=1&n=1&c=short&l=100", "{}");
    loop.run();
    EXPECT_EQ(ran[1], "short {}");
}

TEST_F(Assembly, RefusalsSettleEveryPartAndLaterCallsGoOn) {
    auto malformed = send("n=0&c=x", "{}");
    auto large = send("s=1&n=0&c=x&l=1073741825", "{}");
    EXPECT_EQ(malformed->answers, one(R"({"e":"malformed call: no command name"})"));
    EXPECT_EQ(large->answers, one(R"({"e":"the call is too large: its arguments are over 1 GiB"})"));
    // A read that fails gives the call up: its other parts are refused and the next call is not held up.
    auto waiting = send("s=1&n=0&c=x&k=2&p=1", "}");
    auto broken = std::make_shared<FakeRequest>(loop, "{", true, 1);
    broken->failing = true;
    requests.push_back(broken);
    calls.take(broken, parse_call_query("POST", "kiru://app/call?s=1&n=0&c=x&k=2&p=0"));
    send("s=1&n=1&c=next", "{}");
    loop.run();
    EXPECT_EQ(broken->answers, one(R"({"e":"malformed call: no arguments"})"));
    EXPECT_EQ(waiting->answers, broken->answers);
    EXPECT_EQ(ran, std::vector<std::string>{"next {}"});
}

TEST_F(Assembly, ACallWhosePartsStopComingIsGivenUp) {
    auto half = send("s=1&n=0&c=x&k=2&p=1", "}");
    send("s=1&n=1&c=after", "{}");
    // A body still arriving at the deadline is progress.
    auto slow = std::make_shared<FakeRequest>(loop, "{}", true, 1);
    slow->holding = true;
    requests.push_back(slow);
    calls.take(slow, parse_call_query("POST", "kiru://app/call?s=1&n=2&c=slow"));
    loop.run();
    EXPECT_TRUE(ran.empty());
    ASSERT_EQ(calls.deadline(), now + CallAssembly::stall_after);

    now += CallAssembly::stall_after - std::chrono::seconds(1);
    calls.tick();
    EXPECT_TRUE(half->answers.empty());
    now += std::chrono::seconds(1);
    calls.tick();
    EXPECT_EQ(half->answers, one(R"({"e":"malformed call: no arguments"})"));
    EXPECT_EQ(ran, std::vector<std::string>{"after {}"});
    EXPECT_TRUE(slow->answers.empty());

    now += CallAssembly::stall_after;
    calls.tick();
    EXPECT_TRUE(slow->answers.empty());
    slow->holding = false;
    auto release = std::move(slow->held);
    release();
    loop.run();
    EXPECT_EQ(ran.back(), "slow {}");
    EXPECT_FALSE(calls.deadline());

    // What was missing comes after all, too late.
    auto first = send("s=1&n=0&c=x&k=2&p=0", "{");
    EXPECT_EQ(first->answers, one(R"({"e":"the call came after it had been given up, so it was not run"})"));
}

}  // namespace
