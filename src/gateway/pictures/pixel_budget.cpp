#include "gateway/pictures/pixel_budget.hpp"

#include <algorithm>

namespace kiru::gateway {

namespace {

// Decoded pixels in flight across the process: a few 8K screens at once, not the machine's memory.
constexpr std::size_t process_budget = std::size_t{512} << 20;

}  // namespace

PixelBudget::Lease::~Lease() {
    if (budget_) budget_->release(bytes_);
}

std::optional<PixelBudget::Lease> PixelBudget::acquire(std::size_t bytes, std::stop_token stop) {
    bytes = std::min(bytes, capacity_);
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    const bool fits =
        changed_.wait(lock, stop, [&] { return queue_.front() == ticket && used_ + bytes <= capacity_; });
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // Whether this one got its room or gave up, the next in line may fit now.
    changed_.notify_all();
    if (!fits) return std::nullopt;
    used_ += bytes;
    return Lease(this, bytes);
}

void PixelBudget::release(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    changed_.notify_all();
}

PixelBudget& PixelBudget::process() {
    static PixelBudget budget(process_budget);
    return budget;
}

}  // namespace kiru::gateway
