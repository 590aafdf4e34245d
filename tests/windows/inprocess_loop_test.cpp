// The in-process gateway's loop keeps the promises gateway/core/loop.hpp makes: order, timers that never fire
// once dropped (from inside their own task too), work off the loop whose `done` never runs once dropped, and
// a stop that waits for the workers. Standard library only: it runs in the Linux build as well.

#include "gateway/inprocess/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kiru::gateway::Loop;
using kiru::gateway::Timer;
using kiru::gateway::inprocess::ThreadLoop;

// Runs `body` on the loop and waits for it.
template <class F>
auto on_loop(ThreadLoop& loop, F body) {
    using R = decltype(body());
    std::promise<R> result;
    loop.post("a test's task", [&] {
        if constexpr (std::is_void_v<R>) {
            body();
            result.set_value();
        } else {
            result.set_value(body());
        }
    });
    return result.get_future().get();
}

// A flag the test waits on.
class Signal {
  public:
    // Told under the lock: the waiter may destroy the signal as soon as it sees it raised.
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

TEST(InprocessLoop, PostedTasksRunInOrderOnTheLoopThreadWhoeverPostsThem) {
    ThreadLoop loop;
    std::vector<int> seen;  // the loop's thread only
    std::atomic<bool> all_on_loop{true};
    // Each thread's tasks keep their order among themselves.
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                loop.post("a numbered task", [&, t, i] {
                    if (!loop.on_loop()) all_on_loop = false;
                    seen.push_back(t * 1000 + i);
                });
        });
    }
    for (auto& p : posters) p.join();
    auto got = on_loop(loop, [&] { return seen; });
    ASSERT_EQ(got.size(), 2000u);
    std::vector<int> last(4, -1);
    for (int v : got) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    EXPECT_TRUE(all_on_loop);
    EXPECT_FALSE(loop.on_loop());
}

TEST(InprocessLoop, ATaskThatThrowsLeavesTheLoopRunning) {
    ThreadLoop loop;
    loop.post("a task that throws", [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(on_loop(loop, [] { return 7; }), 7);
}

TEST(InprocessLoop, TimersFireByTheirDueTimeAndADroppedOneNever) {
    ThreadLoop loop;
    std::vector<std::string> fired;
    Signal last;
    std::unique_ptr<Loop::Pending> late, early, dropped, end;
    on_loop(loop, [&] {
        late = loop.after(30ms, "late", [&] { fired.push_back("late"); });
        dropped = loop.after(10ms, "dropped", [&] { fired.push_back("dropped"); });
        early = loop.after(1ms, "early", [&] { fired.push_back("early"); });
        end = loop.after(60ms, "end", [&] {
            fired.push_back("end");
            last.raise();
        });
        dropped.reset();
    });
    last.wait();
    EXPECT_EQ(on_loop(loop, [&] { return fired; }), (std::vector<std::string>{"early", "late", "end"}));
}

TEST(InprocessLoop, ATimerMayDropItselfOrAnotherDueAtTheSameTime) {
    ThreadLoop loop;
    std::vector<std::string> fired;
    Signal done;
    std::unique_ptr<Loop::Pending> first, second, self, end;
    on_loop(loop, [&] {
        // Due at once: the first drops the second, which must then not run though it is due already.
        first = loop.after(5ms, "first", [&] {
            fired.push_back("first");
            second.reset();
        });
        second = loop.after(5ms, "second", [&] { fired.push_back("second"); });
        // Dropped from inside its own task: the task finishes, with its captures alive.
        self = loop.after(5ms, "self", [&, text = std::string("self")] {
            self.reset();
            fired.push_back(text);
        });
        end = loop.after(20ms, "end", [&] { done.raise(); });
    });
    done.wait();
    EXPECT_EQ(on_loop(loop, [&] { return fired; }), (std::vector<std::string>{"first", "self"}));
}

TEST(InprocessLoop, ATimerRestartedFromItsOwnTaskFiresAgain) {
    ThreadLoop loop;
    int count = 0;
    Signal done;
    auto timer = std::make_unique<Timer>(loop);
    std::function<void()> tick = [&] {
        if (++count < 3) return timer->start(1ms, "again", tick);
        // The owner goes from inside the task.
        timer.reset();
        done.raise();
    };
    on_loop(loop, [&] { timer->start(1ms, "first", tick); });
    done.wait();
    EXPECT_EQ(on_loop(loop, [&] { return count; }), 3);
}

TEST(InprocessLoop, WorkRunsOffTheLoopAndItsDoneOnIt) {
    ThreadLoop loop;
    std::promise<std::pair<bool, bool>> where;
    std::atomic<bool> work_on_loop{true};
    std::unique_ptr<Loop::Pending> pending;
    on_loop(loop, [&] {
        pending = loop.off_loop(
            "work", [&](std::stop_token) { work_on_loop = loop.on_loop(); },
            [&] {
                where.set_value({work_on_loop.load(), loop.on_loop()});
            });
    });
    auto [work, done] = where.get_future().get();
    EXPECT_FALSE(work);
    EXPECT_TRUE(done);
}

TEST(InprocessLoop, DroppedWorkIsToldToStopAndItsDoneNeverRuns) {
    ThreadLoop loop;
    Signal started, stopped;
    std::atomic<bool> done_ran{false};
    std::unique_ptr<Loop::Pending> pending;
    on_loop(loop, [&] {
        pending = loop.off_loop(
            "work that waits to be stopped",
            [&](std::stop_token stop) {
                started.raise();
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
                stopped.raise();
            },
            [&] { done_ran = true; });
    });
    started.wait();
    on_loop(loop, [&] { pending.reset(); });
    stopped.wait();
    // The worker's hand-back is posted after it stops; a task posted behind that one runs after it.
    on_loop(loop, [] {});
    on_loop(loop, [] {});
    EXPECT_FALSE(done_ran);
}

TEST(InprocessLoop, WorkMayBeDroppedFromItsOwnDone) {
    ThreadLoop loop;
    Signal done;
    std::unique_ptr<Loop::Pending> pending;
    on_loop(loop, [&] {
        pending = loop.off_loop(
            "work", [](std::stop_token) {},
            [&, text = std::string("kept")] {
                pending.reset();
                EXPECT_EQ(text, "kept");
                done.raise();
            });
    });
    done.wait();
}

TEST(InprocessLoop, TheWorkersAreBoundedAndEveryPieceOfWorkStillRuns) {
    std::atomic<int> at_once{0}, most{0}, finished{0};
    Signal all;
    {
        ThreadLoop loop(2);
        std::vector<std::unique_ptr<Loop::Pending>> pending;
        on_loop(loop, [&] {
            for (int i = 0; i < 16; ++i)
                pending.push_back(loop.off_loop(
                    "work",
                    [&](std::stop_token) {
                        int now = ++at_once;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::yield();
                        --at_once;
                    },
                    [&] {
                        if (++finished == 16) all.raise();
                    }));
        });
        all.wait();
        on_loop(loop, [&] { pending.clear(); });
    }
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(finished.load(), 16);
}

TEST(InprocessLoop, StoppingTheLoopStopsWorkUnderWayAndRunsNothingMore) {
    Signal started;
    std::atomic<bool> stopped{false}, done_ran{false}, timer_ran{false};
    auto loop = std::make_unique<ThreadLoop>(1);
    std::unique_ptr<Loop::Pending> work, timer;
    on_loop(*loop, [&] {
        work = loop->off_loop(
            "work",
            [&](std::stop_token stop) {
                started.raise();
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
                stopped = true;
            },
            [&] { done_ran = true; });
        timer = loop->after(1h, "a timer far off", [&] { timer_ran = true; });
    });
    started.wait();
    loop.reset();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(done_ran);
    EXPECT_FALSE(timer_ran);
    // Dropped after the loop went: nothing of the loop is touched.
    work.reset();
    timer.reset();
}

}  // namespace
