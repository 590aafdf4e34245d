// The UI thread's queue on the Win32 message loop: tasks from any thread run on the loop's thread in the
// order they were posted, timed ones never before their time, and once the loop has closed what is posted is
// dropped (its captures released), never run.

#include "platform/win32/task_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kiru::win32 {
namespace {

// Runs the thread's messages until `done` holds; false if it did not within the bound (the test fails
// rather than hangs).
template <class F>
bool pump_until(F done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    return true;
}

TEST(TaskLoop, TasksFromManyThreadsRunOnTheLoopsThreadEachThreadsInOrder) {
    TaskLoop loop;
    ASSERT_TRUE(loop.open(GetModuleHandleW(nullptr)));
    constexpr int threads = 4, each = 2000;
    const DWORD ui = GetCurrentThreadId();
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> off_thread{0};
    int ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                loop.post([&, t, i] {
                    if (GetCurrentThreadId() != ui) ++off_thread;
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(pump_until([&] { return ran == threads * each; }));
    EXPECT_EQ(off_thread.load(), 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(each));
        for (int i = 0; i < each; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(TaskLoop, ATaskPostedByATaskRunsAfterThoseAlreadyWaiting) {
    TaskLoop loop;
    ASSERT_TRUE(loop.open(GetModuleHandleW(nullptr)));
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskLoop, TimedTasksRunInTheOrderOfTheirTimesNeverEarly) {
    TaskLoop loop;
    ASSERT_TRUE(loop.open(GetModuleHandleW(nullptr)));
    using namespace std::chrono;
    std::vector<int> order;
    std::vector<bool> early;
    const auto start = steady_clock::now();
    auto at = [&](int id, milliseconds delay) {
        loop.post_after(delay, [&, id, delay] {
            early.push_back(steady_clock::now() - start < delay);
            order.push_back(id);
        });
    };
    at(3, milliseconds(120));
    at(1, milliseconds(30));
    // Posted from another thread, due in between.
    std::thread([&] { at(2, milliseconds(60)); }).join();
    loop.post([&] { order.push_back(0); });
    ASSERT_TRUE(pump_until([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (bool e : early) EXPECT_FALSE(e);
}

TEST(TaskLoop, OnceClosedWhatIsPostedIsDroppedAndItsCapturesReleased) {
    TaskLoop loop;
    ASSERT_TRUE(loop.open(GetModuleHandleW(nullptr)));
    auto held = std::make_shared<int>(1);
    bool ran = false;
    loop.post([held, &ran] { ran = true; });
    loop.post_after(std::chrono::hours(1), [held, &ran] { ran = true; });
    loop.close();
    std::thread([&] { loop.post([held, &ran] { ran = true; }); }).join();
    loop.post_after(std::chrono::milliseconds(1), [held, &ran] { ran = true; });
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(loop.dropped(), 4u);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kiru::win32
