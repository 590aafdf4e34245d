#pragma once
// Puts the page's calls back in the order the page made them. Calls whose arguments are megabytes reach the
// host later than small ones made after them (their bodies take longer to arrive), yet a later save must
// never run before an earlier one. The page numbers its calls 0, 1, 2… within one page session; a new load
// of the page starts a new session with a larger session number. UI thread only; no GUI types.

#include <cstdint>
#include <functional>
#include <map>

namespace kiru::bridge {

class CallOrder {
  public:
    // Runs `call` now if every earlier call of its session has run, else once they have. A call of an
    // earlier session (a page that has since been replaced) runs at once; the first call of a later session
    // first runs whatever the previous one left waiting, in order.
    void arrive(double session, std::uint64_t seq, std::function<void()> call);
    // The call numbered `seq` will never arrive (the page could not send it): stop waiting for it.
    void skip(double session, std::uint64_t seq);

    std::size_t waiting() const { return waiting_.size(); }

  private:
    void flush();

    double session_ = -1;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> waiting_;
};

}  // namespace kiru::bridge
