// The gateway's Loop over GLib's main loop, as the exchange relies on it: timers that fire, are replaced,
// cancelled and dropped from inside their own task; work off the loop whose end comes back on the loop's
// thread, and which, once dropped, is told to stop and never comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/service/glib_loop.hpp"

namespace kiru::gateway {
namespace {

using std::chrono::milliseconds;

struct GlibLoopTest : ::testing::Test {
    GlibLoop loop;

    // Runs the loop until `done` holds; a generous bound turns a hang into a failure instead of a stuck run.
    void run_until(const std::function<bool()>& done) {
        bool expired = false;
        Timer bound(loop);
        bound.start(std::chrono::seconds(20), "test bound", [&] { expired = true; });
        while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
        ASSERT_FALSE(expired) << "the loop did not get there";
    }
};

TEST_F(GlibLoopTest, TimersFireOnceAreReplacedAndCancelled) {
    std::vector<std::string> ran;
    Timer fires(loop), replaced(loop), cancelled(loop), last(loop);
    fires.start(milliseconds(1), "test", [&] { ran.push_back("fires"); });
    replaced.start(milliseconds(1), "test", [&] { ran.push_back("replaced"); });
    replaced.start(milliseconds(2), "test", [&] { ran.push_back("replacement"); });
    cancelled.start(milliseconds(1), "test", [&] { ran.push_back("cancelled"); });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    EXPECT_TRUE(fires.pending());
    last.start(milliseconds(30), "test", [&] { ran.push_back("last"); });
    run_until([&] { return !ran.empty() && ran.back() == "last"; });
    EXPECT_EQ(ran, (std::vector<std::string>{"fires", "replacement", "last"}));
    EXPECT_FALSE(fires.pending());
}

// The exchange's timers end the state that owns them, or start themselves again, from inside their task.
TEST_F(GlibLoopTest, ATimerMayBeDroppedOrStartedAgainInsideItsOwnTask) {
    auto owned = std::make_unique<Timer>(loop);
    bool dropped = false;
    owned->start(milliseconds(1), "test", [&] {
        owned.reset();
        dropped = true;
    });
    int ticks = 0;
    Timer again(loop);
    std::function<void()> tick = [&] {
        if (++ticks < 3) again.start(milliseconds(1), "test", tick);
    };
    again.start(milliseconds(1), "test", tick);
    run_until([&] { return dropped && ticks == 3; });
    EXPECT_EQ(owned, nullptr);
    EXPECT_FALSE(again.pending());
}

TEST_F(GlibLoopTest, WorkRunsOnAWorkerAndItsEndOnTheLoopsThread) {
    const auto here = std::this_thread::get_id();
    std::thread::id worked, ended;
    std::unique_ptr<Loop::Pending> pending;
    pending = loop.off_loop(
        "test", [&](std::stop_token) { worked = std::this_thread::get_id(); },
        [&] {
            ended = std::this_thread::get_id();
            pending.reset();  // dropped from inside its own end
        });
    run_until([&] { return ended != std::thread::id(); });
    EXPECT_NE(worked, here);
    EXPECT_NE(worked, std::thread::id());
    EXPECT_EQ(ended, here);
    EXPECT_EQ(pending, nullptr);
}

// Dropped while its work runs: the work sees its stop token stopped, and its end never runs.
TEST_F(GlibLoopTest, DroppedWorkIsToldToStopAndNeverComesBack) {
    bool started = false, freed = false, ended = false;
    std::atomic<bool> stopped = false;
    // Goes with what the loop keeps of the work, after the loop has decided whether its end runs.
    std::shared_ptr<int> witness(new int(0), [this, &freed](int* p) {
        delete p;
        loop.post("test", [&freed] { freed = true; });
    });
    auto pending = loop.off_loop(
        "test",
        [this, &started, &stopped, witness](std::stop_token stop) {
            loop.post("test", [&started] { started = true; });
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            stopped = cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; }) ||
                      stop.stop_requested();
        },
        [&ended] { ended = true; });
    witness.reset();
    run_until([&] { return started; });
    pending.reset();
    run_until([&] { return freed; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace kiru::gateway
