#pragma once
// Where the session bus cannot keep a second Kiru of this user out (there is none), a lock on a file in the
// program's data folder does: two instances would each hold the whole chat list, and each save would
// replace the other's chats. The lock goes with the process, however it ends.

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "support/posix/fd.hpp"

namespace kiru::posix {

class InstanceLock {
  public:
    // Locks `folder`/instance.lock, made as a plain file when it is not there. An error when another process
    // holds it, and when it cannot be had (something other than a plain file is there, or the system says
    // no): a Kiru that cannot tell whether another runs does not start. Nothing only when the folder is
    // read-only to this user, or could not be made for that reason: the chat store then saves nothing, so a
    // second Kiru has no chats to overwrite, and the store says what it cannot do.
    static Result<std::optional<InstanceLock>> take(const std::filesystem::path& folder);

  private:
    explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace kiru::posix
