// The page's calls as WebView2 hands them over: a request's body is an IStream, read a piece at a time with
// each piece's end coming back through the loop, and the answer goes back once, as the response's body.

#include "platform/win32/call_requests.hpp"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiru::win32 {
namespace {

// SHCreateMemStream copies the bytes, so the string may go as soon as this returns. The reference
// it hands out passes to the ComPtr.
ComPtr<IStream> stream_of(const std::string& bytes) {
    return ComPtr<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

// The UI thread's queue, drained by the test: nothing runs from inside the call that posted it.
struct Loop {
    std::deque<std::function<void()>> tasks;
    // Only the delays are kept and the callbacks are dropped, so no timeout ever fires in these
    // tests.
    std::vector<std::chrono::milliseconds> timers;
    // The function returned points at this Loop, which must therefore outlive whatever holds it.
    bridge::Reply::Post post() {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    CallRequests::PostAfter post_after() {
        return [this](std::chrono::milliseconds delay, std::function<void()>) { timers.push_back(delay); };
    }
    // A task is taken off the queue before it runs, and those it posts run in the same drain,
    // after the ones already waiting. The bound stops a task that keeps posting itself from
    // hanging the test.
    void drain() {
        for (int bound = 0; !tasks.empty() && bound < 100000; ++bound) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

// Keeps every answer, so the number of bodies shows whether a request was answered once, twice or
// not at all. It must outlive its requests, since one dropped unanswered still responds as it is
// destroyed.
struct Answered {
    std::vector<std::string> bodies;
    StreamRequest::Respond respond() {
        return [this](std::string body) { bodies.push_back(std::move(body)); };
    }
};

TEST(StreamRequest, ReadsTheBodyInPiecesEachEndThroughTheLoop) {
    Loop loop;
    Answered answered;
    // Longer than two pieces of 1000, so the body takes at least three reads before the one that
    // reports 0 bytes.
    const std::string body(2500, 'x');
    StreamRequest request(stream_of(body), answered.respond(), loop.post());
    ASSERT_TRUE(request.open_body());
    std::string got;
    std::vector<char> piece(1000);
    // The outer optional says whether a callback came at all, the inner one is the count it was
    // given.
    std::optional<std::optional<std::size_t>> last;
    bool inside_read = false;
    // Starts one read, and the callback starts the next until a count is 0 or absent. A
    // std::function, so that the lambda can call itself by name.
    std::function<void()> next = [&] {
        inside_read = true;
        request.read(piece, [&](std::optional<std::size_t> count) {
            EXPECT_FALSE(inside_read) << "a piece's end came from inside read()";
            last = count;
            if (count && *count > 0) {
                got.append(piece.data(), *count);
                next();
            }
        });
        // Lowered once read() has returned: a callback that finds it still set was called from
        // inside read() and not by the loop.
        inside_read = false;
    };
    next();
    EXPECT_EQ(got, "");  // nothing before the loop runs
    loop.drain();
    EXPECT_EQ(got, body);
    ASSERT_TRUE(last.has_value());
    // Zero and not an empty optional: reading stopped at the body's end.
    EXPECT_EQ(*last, std::optional<std::size_t>(0));
}

TEST(StreamRequest, WithoutABodyReadsNothing) {
    Loop loop;
    Answered answered;
    StreamRequest request(ComPtr<IStream>(), answered.respond(), loop.post());
    EXPECT_FALSE(request.open_body());
}

TEST(StreamRequest, AnswersOnceAndADroppedOneIsRefused) {
    Loop loop;
    Answered answered;
    {
        StreamRequest request(stream_of("{}"), answered.respond(), loop.post());
        // Only the first answer goes out. The second is ignored, and so is the destruction at the
        // end of the block.
        request.answer(bridge::Answer::resolve({{"a", 1}}));
        request.answer(bridge::Answer::reject("late"));
    }
    { StreamRequest dropped(stream_of("{}"), answered.respond(), loop.post()); }
    // One body from each request; a repeated answer would make it three.
    ASSERT_EQ(answered.bodies.size(), 2u);
    EXPECT_EQ(answered.bodies[0], R"({"v":{"a":1}})");
    EXPECT_EQ(answered.bodies[1], R"({"e":"the call was dropped before it was answered"})");
}

TEST(AnswerBody, AStoredListTravelsInsideTheEnvelopeAsItIs) {
    // The spaces inside the list survive, which shows that the stored text is inserted as it is
    // and not parsed and written again.
    EXPECT_EQ(answer_body(bridge::Answer::resolve_raw(R"([ {"id": 1} ])")), R"({"v":[ {"id": 1} ]})");
    EXPECT_EQ(answer_body(bridge::Answer::reject("нет")), R"({"e":"нет"})");
}

// `loop` and `runs` stand before `calls` because members are initialised in order and `calls`
// takes its posting functions from `loop`. Each run is recorded and resolved at once with
// "name:args", so an answer can be traced to its call.
struct Harness {
    Loop loop;
    std::vector<std::pair<std::string, std::string>> runs;
    CallRequests calls{[this](std::string name, std::string args, bridge::Reply reply) {
                           runs.emplace_back(name, args);
                           reply.resolve(name + ":" + args);
                       },
                       loop.post(), loop.post_after()};

    // Shared, because the body is read over several turns of the loop, long after the test's own
    // temporary pointer is gone.
    std::shared_ptr<StreamRequest> request(const std::string& body, Answered& answered) {
        return std::make_shared<StreamRequest>(stream_of(body), answered.respond(), loop.post());
    }
};

TEST(CallRequests, PartsArrivingOutOfOrderMakeOneCallAnsweredOnPartZero) {
    Harness h;
    Answered first, second;
    const std::string base = "https://app.kiru.localhost/call?s=17.5&n=0&c=save&l=10&k=2&p=";
    // The second part first, as the engine may hand them over.
    h.calls.take(h.request("67890", second), "POST", base + "1", std::nullopt);
    h.calls.take(h.request("{\"a\":\"", first), "POST", base + "0", std::nullopt);
    h.loop.drain();
    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.runs[0].first, "save");
    // The bodies are joined by part number and not by arrival: `{"a":"` and then `67890`. The
    // result is not complete JSON, so the arguments evidently reach the handler unparsed.
    EXPECT_EQ(h.runs[0].second, "{\"a\":\"67890");
    ASSERT_EQ(first.bodies.size(), 1u);
    EXPECT_EQ(first.bodies[0], R"({"v":"save:{\"a\":\"67890"})");
    ASSERT_EQ(second.bodies.size(), 1u);
    // The other part's request needs an answer too and gets null; the call's result goes to part
    // zero alone.
    EXPECT_EQ(second.bodies[0], R"({"v":null})");
}

TEST(CallRequests, CallsRunInThePagesOrderAndAMalformedOrRefusedOneIsAnsweredAtOnce) {
    Harness h;
    Answered a, b, bad, refused;
    h.calls.take(h.request("{}", b), "POST", "https://app.kiru.localhost/call?s=1&n=1&c=second&l=2&k=1&p=0",
                 std::nullopt);
    h.calls.take(h.request("{}", a), "POST", "https://app.kiru.localhost/call?s=1&n=0&c=first&l=2&k=1&p=0",
                 std::nullopt);
    h.calls.take(h.request("{}", bad), "POST", "https://app.kiru.localhost/call?n=x", std::nullopt);
    // Well formed and next in order after the first two, so only the refusal text passed here
    // keeps it from running. That text comes back as the error.
    h.calls.take(h.request("{}", refused), "POST",
                 "https://app.kiru.localhost/call?s=1&n=2&c=third&l=2&k=1&p=0",
                 std::string("calls are accepted only from the application's own page"));
    h.loop.drain();
    ASSERT_EQ(h.runs.size(), 2u);
    EXPECT_EQ(h.runs[0].first, "first");
    EXPECT_EQ(h.runs[1].first, "second");
    ASSERT_EQ(bad.bodies.size(), 1u);
    // Only the presence of an error is checked, not its wording.
    EXPECT_NE(bad.bodies[0].find("\"e\""), std::string::npos);
    ASSERT_EQ(refused.bodies.size(), 1u);
    EXPECT_EQ(refused.bodies[0], R"({"e":"calls are accepted only from the application's own page"})");
}

TEST(CallRequests, AWaitForAMissingNumberSetsATimer) {
    Harness h;
    Answered later;
    // Call 1 waits for call 0, which has not come: the wait is bounded by a timer.
    h.calls.take(h.request("{}", later), "POST", "https://app.kiru.localhost/call?s=1&n=1&c=x&l=2&k=1&p=0",
                 std::nullopt);
    h.loop.drain();
    EXPECT_TRUE(h.runs.empty());
    EXPECT_FALSE(h.loop.timers.empty());
    // The page says it could not send call 0: call 1 runs.
    h.calls.skip(1, 0);
    h.loop.drain();
    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(later.bodies.size(), 1u);
}

}  // namespace
}  // namespace kiru::win32
