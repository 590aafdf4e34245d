/*
 * Drives CallOrder through scripted steps and compares which calls ran, which were refused and in
 * what order. Most cases are rows in a table: run() feeds the steps to an order whose clock moves
 * only when a step says so, which makes the thirty-second limit testable without waiting. The last
 * two tests talk to the order directly, to check its deadline and a call that arrives from inside
 * another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/call_order.hpp"

using kiru::bridge::CallOrder;

namespace {

// One thing that happens to the order: a call arrives, its number is skipped by the page, a part of it
// reaches the host, the clock moves on (and overdue numbers are given up), or the page is replaced.
struct Step {
    enum Kind { arrive, skip, expect, wait, new_page };
    Kind kind;
    // The helpers below fill these fields by position, so their order matters; fields a helper
    // leaves out keep these defaults.
    double session = 0;
    std::uint64_t seq = 0;
    int seconds = 0;
};
Step arrive_(double session, std::uint64_t seq) {
    return {Step::arrive, session, seq};
}
Step skip_(double session, std::uint64_t seq) {
    return {Step::skip, session, seq};
}
Step expect_(double session, std::uint64_t seq) {
    return {Step::expect, session, seq};
}
Step wait_(int seconds) {
    return {Step::wait, 0, 0, seconds};
}
Step new_page_() {
    return {Step::new_page};
}

// Declared before the CallOrder in each test that uses it, because the order's time source holds a
// reference to it.
struct Clock {
    CallOrder::TimePoint now{};
};

// Runs the steps and returns what became of the calls, in order: "1:0" ran, "!1:0" was refused (as a call
// or, for an expected one, before its body was read).
std::vector<std::string> run(const std::vector<Step>& steps, CallOrder& order, Clock& clock) {
    // Calls still waiting at the end hold a reference to this vector, so after run() returns the
    // order may be asked for its count but must not be given further steps.
    std::vector<std::string> seen;
    for (const auto& s : steps) {
        auto name = std::to_string(static_cast<int>(s.session)) + ":" + std::to_string(s.seq);
        switch (s.kind) {
            case Step::arrive:
                // The callback may run inside this arrive or during a later step, so it copies
                // name, which dies with this iteration. One arrive can run several callbacks: when
                // 0 comes after 1 and 2, all three are recorded here.
                if (!order.arrive(s.session, s.seq, [&seen, name] { seen.push_back(name); }))
                    seen.push_back("!" + name);
                break;
            case Step::skip:
                // A skip leaves no mark of its own, but it can release waiting calls, which then
                // record themselves.
                order.skip(s.session, s.seq);
                break;
            case Step::expect:
                // Only a refusal is recorded; an accepted number shows up once its call arrives
                // and runs.
                if (!order.expect(s.session, s.seq)) seen.push_back("!" + name);
                break;
            case Step::wait:
                clock.now += std::chrono::seconds(s.seconds);
                // Time passing does nothing by itself: overdue numbers are given up in this call.
                // A wait of 0 seconds is therefore still a meaningful step.
                order.give_up_overdue();
                break;
            case Step::new_page:
                order.new_page();
                break;
        }
    }
    return seen;
}

TEST(CallOrder, CallsRunInTheOrderThePageMadeThem) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> seen;
        std::size_t left_waiting;
    };
    // In the last row the second 1:1 is refused on the spot while the first still waits for 0, so
    // the refusal is listed ahead of both runs. In the session row, 1:2 still lacks 1:1 when
    // session 2 appears, and it runs before 2:0.
    const std::vector<Case> cases = {
        {"in order", {arrive_(1, 0), arrive_(1, 1), arrive_(1, 2)}, {"1:0", "1:1", "1:2"}, 0},
        {"a big call overtaken by two small ones",
         {arrive_(1, 1), arrive_(1, 2), arrive_(1, 0)},
         {"1:0", "1:1", "1:2"},
         0},
        {"a gap keeps later calls waiting", {arrive_(1, 0), arrive_(1, 2), arrive_(1, 3)}, {"1:0"}, 2},
        {"a skipped call releases the ones after it", {arrive_(1, 1), skip_(1, 0)}, {"1:1"}, 0},
        {"a new page session runs what the old one left waiting, then starts at 0",
         {arrive_(1, 0), arrive_(1, 2), arrive_(2, 0), arrive_(2, 1)},
         {"1:0", "1:2", "2:0", "2:1"},
         0},
        {"a call that comes twice runs once",
         {arrive_(1, 1), arrive_(1, 1), arrive_(1, 0)},
         {"!1:1", "1:0", "1:1"},
         0},
    };
    for (const auto& c : cases) {
        Clock clock;
        CallOrder order([&clock] { return clock.now; });
        EXPECT_EQ(run(c.steps, order, clock), c.seen) << c.what;
        // Tells a call that is held back from one that was lost: with 0, 2 and 3 arrived, 2 and 3
        // must still be counted.
        EXPECT_EQ(order.waiting(), c.left_waiting) << c.what;
    }
}

TEST(CallOrder, ANumberThatNeverComesIsGivenUpAndRefusedShouldItStillCome) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> seen;
    };
    // The limit runs from the arrival of the waiting call: in the first row call 1 has waited 29 +
    // 1 seconds, and call 2, only one second old, follows because no gap is left between them. In
    // the row with a wait of 0, call 2 has waited 40 seconds behind the expected 0; once 0 has
    // run, the next check gives up 1 at once, runs 2 and leaves 1 to be refused. Session numbers
    // must rise within a page, yet after new_page_ session 3 is accepted although 5 came before.
    const std::vector<Case> cases = {
        {"a gap is given up once a later call has waited 30 s",
         {arrive_(1, 1), wait_(29), arrive_(1, 2), wait_(1)},
         {"1:1", "1:2"}},
        {"not before", {arrive_(1, 1), wait_(29)}, {}},
        {"every missing number before the call that waited is given up at once",
         {arrive_(1, 0), arrive_(1, 3), wait_(30), arrive_(1, 4)},
         {"1:0", "1:3", "1:4"}},
        {"a number whose parts are reaching the host is not given up (its channel answers for it)",
         {expect_(1, 0), arrive_(1, 1), wait_(120), arrive_(1, 0)},
         {"1:0", "1:1"}},
        {"behind a number that was on its way, the next missing one goes as soon as it comes",
         {expect_(1, 0), arrive_(1, 2), wait_(40), arrive_(1, 0), wait_(0), arrive_(1, 1)},
         {"1:0", "1:2", "!1:1"}},
        {"nothing is given up while no call waits", {skip_(1, 2), wait_(60), arrive_(1, 0)}, {"1:0"}},
        {"a call whose number was given up is refused when it comes",
         {arrive_(1, 1), wait_(30), arrive_(1, 0)},
         {"1:1", "!1:0"}},
        {"and before its body is read", {arrive_(1, 1), wait_(30), expect_(1, 0)}, {"1:1", "!1:0"}},
        {"a call the page skipped is refused when it comes late",
         {skip_(1, 0), arrive_(1, 1), arrive_(1, 0)},
         {"1:1", "!1:0"}},
        {"also when the skip came while it was on its way",
         {expect_(1, 0), skip_(1, 0), arrive_(1, 0), arrive_(1, 1)},
         {"!1:0", "1:1"}},
        {"also when it is skipped ahead of its turn",
         {skip_(1, 1), arrive_(1, 1), arrive_(1, 0)},
         {"!1:1", "1:0"}},
        {"a call that came whole but was skipped before its turn never runs",
         {arrive_(1, 1), skip_(1, 1), arrive_(1, 0), arrive_(1, 2)},
         {"1:0", "1:2"}},
        {"a late call of a replaced page is refused", {arrive_(2, 1), arrive_(1, 5)}, {"!1:5"}},
        {"after a new page the next session is served whatever its number, the replaced one no more",
         {arrive_(5, 0), new_page_(), arrive_(3, 0), arrive_(5, 1), arrive_(3, 1)},
         {"5:0", "3:0", "!5:1", "3:1"}},
        {"a new page runs what the old one left waiting",
         {arrive_(5, 0), arrive_(5, 2), new_page_(), arrive_(6, 0)},
         {"5:0", "5:2", "6:0"}},
    };
    for (const auto& c : cases) {
        Clock clock;
        CallOrder order([&clock] { return clock.now; });
        EXPECT_EQ(run(c.steps, order, clock), c.seen) << c.what;
    }
}

TEST(CallOrder, TheDeadlineIsThirtySecondsAfterTheOldestWaitingCall) {
    Clock clock;
    CallOrder order([&clock] { return clock.now; });
    // With no call waiting there is nothing to give up, hence no deadline.
    EXPECT_EQ(order.deadline(), std::nullopt);
    ASSERT_TRUE(order.arrive(1, 2, [] {}));
    const auto first = clock.now;
    clock.now += std::chrono::seconds(5);
    ASSERT_TRUE(order.arrive(1, 3, [] {}));
    // The call that came five seconds later does not push the deadline back: it stays at 30
    // seconds, not 35.
    EXPECT_EQ(order.deadline(), first + std::chrono::seconds(30));
    // Number 1 is missing as well, but 0 comes first in line, and while that one is on its way no
    // deadline applies.
    ASSERT_TRUE(order.expect(1, 0));
    EXPECT_EQ(order.deadline(), std::nullopt);  // the missing number is on its way
}

TEST(CallOrder, ACallArrivingWhileAnotherRunsKeepsItsPlace) {
    CallOrder order;
    std::vector<int> ran;
    ASSERT_TRUE(order.arrive(1, 1, [&] { ran.push_back(1); }));
    // Call 0 releases the waiting 1, and 2 arrives while 0 is still running. It must be accepted
    // but queue behind 1; running it on the spot would give 0, 2, 1.
    ASSERT_TRUE(order.arrive(1, 0, [&] {
        ran.push_back(0);
        ASSERT_TRUE(order.arrive(1, 2, [&] { ran.push_back(2); }));
    }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(order.waiting(), 0u);
}

}  // namespace
