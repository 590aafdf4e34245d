#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/call_order.hpp"

using kiru::bridge::CallOrder;

namespace {

struct Arrival {
    double session;
    std::uint64_t seq;
    bool skipped = false;
};

// Feeds arrivals in the given order and returns the order in which the calls ran, as "session:seq".
std::vector<std::string> run(const std::vector<Arrival>& arrivals, CallOrder& order) {
    std::vector<std::string> ran;
    for (const auto& a : arrivals) {
        auto name = std::to_string(static_cast<int>(a.session)) + ":" + std::to_string(a.seq);
        if (a.skipped) {
            order.skip(a.session, a.seq);
        } else {
            order.arrive(a.session, a.seq, [&ran, name] { ran.push_back(name); });
        }
    }
    return ran;
}

TEST(CallOrder, CallsRunInTheOrderThePageMadeThem) {
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        std::vector<std::string> ran;
        std::size_t left_waiting;
    };
    const std::vector<Case> cases = {
        {"in order", {{1, 0}, {1, 1}, {1, 2}}, {"1:0", "1:1", "1:2"}, 0},
        {"a big call overtaken by two small ones", {{1, 1}, {1, 2}, {1, 0}}, {"1:0", "1:1", "1:2"}, 0},
        {"a gap keeps later calls waiting", {{1, 0}, {1, 2}, {1, 3}}, {"1:0"}, 2},
        {"a skipped call releases the ones after it", {{1, 1}, {1, 0, true}}, {"1:1"}, 0},
        {"a call given up on still runs when it comes late",
         {{1, 0, true}, {1, 1}, {1, 0}},
         {"1:1", "1:0"},
         0},
        {"a new page session runs what the old one left waiting, then starts at 0",
         {{1, 0}, {1, 2}, {2, 0}, {2, 1}},
         {"1:0", "1:2", "2:0", "2:1"},
         0},
        {"a late call of a replaced page runs at once", {{2, 1}, {1, 5}}, {"1:5"}, 1},
    };
    for (const auto& c : cases) {
        CallOrder order;
        EXPECT_EQ(run(c.arrivals, order), c.ran) << c.what;
        EXPECT_EQ(order.waiting(), c.left_waiting) << c.what;
    }
}

TEST(CallOrder, ACallArrivingWhileAnotherRunsKeepsItsPlace) {
    CallOrder order;
    std::vector<int> ran;
    order.arrive(1, 1, [&] { ran.push_back(1); });
    order.arrive(1, 0, [&] {
        ran.push_back(0);
        order.arrive(1, 2, [&] { ran.push_back(2); });
    });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(order.waiting(), 0u);
}

}  // namespace
