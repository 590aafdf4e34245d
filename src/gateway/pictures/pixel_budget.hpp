#pragma once
// Memory for decoded pixels across the gateway, so that many large pictures at once cannot take the
// machine's memory.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kiru::gateway {

// Memory for decoded pixels, shared by every scaling in flight: a picture waits until its pixels fit, so
// that many large pictures at once cannot take the machine's memory. First come, first served. Thread-safe.
class PixelBudget {
  public:
    explicit PixelBudget(std::size_t bytes) : capacity_(bytes) {}
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

    // Room taken from the budget until the lease goes.
    class Lease {
      public:
        Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                if (budget_) budget_->release(bytes_);
                budget_ = other.budget_;
                bytes_ = other.bytes_;
                other.budget_ = nullptr;
            }
            return *this;
        }
        ~Lease();

      private:
        friend class PixelBudget;
        Lease(PixelBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        PixelBudget* budget_;
        std::size_t bytes_;
    };

    // Waits until `bytes` (at most the whole budget) fit behind those who asked earlier; nothing when `stop`
    // is requested before they do.
    std::optional<Lease> acquire(std::size_t bytes, std::stop_token stop);

    // The gateway's: 512 MiB.
    static PixelBudget& process();

  private:
    void release(std::size_t bytes);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::deque<std::uint64_t> queue_;  // tickets of those waiting, oldest first
};

}  // namespace kiru::gateway
