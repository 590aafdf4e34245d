#pragma once
// Where the session bus cannot keep a second Kiru of this user out (there is none), a lock on a file in the
// program's data folder does: two instances would each hold the whole chat list, and each save would
// replace the other's chats. The lock goes with the process, however it ends.

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "platform/posix/fd.hpp"

namespace kiru::posix {

class InstanceLock {
  public:
    // Locks `folder`/instance.lock (the folder must exist). An error when another process holds it; nothing
    // when the file cannot be had at all (a read-only home: the chat store then says what it cannot do).
    static Result<std::optional<InstanceLock>> take(const std::filesystem::path& folder);

  private:
    explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace kiru::posix
