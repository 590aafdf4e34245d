#pragma once
// Puts the page's calls back in the order the page made them. Calls whose arguments are megabytes reach the
// host later than small ones made after them (their bodies take longer to arrive), yet a later save must
// never run before an earlier one. The page numbers its calls 0, 1, 2… within one page session; a new load
// of the page starts a new session with a larger session number. UI thread only; no GUI types.
//
// A number that never comes (neither its call nor the page's notice that it could not send it) would hold
// every later call for good, so it is given up once a later call has waited `give_up_after` (the page makes
// its numbers in order: a later call waiting means the missing one was made, and has not come).
// A call whose number was given up, or skipped by the page, is refused should it still come: the page has
// already reported it as failed, and running it late could let an old save overwrite a newer one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/result.hpp"

namespace kiru::bridge {

class CallOrder {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    static constexpr std::chrono::seconds give_up_after{30};

    explicit CallOrder(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // A part of call `seq` has reached the host: it is on its way, and its channel will either hand it over
    // (arrive) or give it up (skip), so it is not waited for against the clock meanwhile. Refused when the
    // call could no longer run (as arrive would refuse it), so that its body is not even read.
    Status expect(double session, std::uint64_t seq);
    // Runs `call` now if every earlier call of its session has run or been given up, else once they have.
    // Refused, and `call` dropped unrun, when its number was given up or skipped, has come before, or
    // belongs to a page that has since been replaced. The first call of a later session first runs whatever
    // the previous one left waiting, in order.
    Status arrive(double session, std::uint64_t seq, std::function<void()> call);
    // The call numbered `seq` will never arrive (the page could not send it): stop waiting for it.
    void skip(double session, std::uint64_t seq);
    // The page is being replaced (a reload, or its process died): what it left waiting runs now, in order,
    // its calls are refused from now on, and the next session to call is the current one whatever its
    // number (a clock set back between two loads must not shut the new page out).
    void new_page();

    // When the first missing number is given up, if later calls are waiting for it.
    std::optional<TimePoint> deadline() const;
    // Gives up every missing number whose deadline has passed, and runs the calls that waited for them.
    void give_up_overdue();

    std::size_t waiting() const;

  private:
    enum class Session { earlier, current };
    struct Waiting {
        std::function<void()> call;  // empty: a number skipped ahead of its turn
        TimePoint since;
    };

    Session enter(double session);
    void begin(double session);
    Status admissible(double session, std::uint64_t seq);
    void run_ready();

    Clock clock_;
    double session_ = -1;
    std::set<double> ended_;  // sessions of pages that have been replaced
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Waiting> waiting_;
    std::set<std::uint64_t> expected_;
};

}  // namespace kiru::bridge
