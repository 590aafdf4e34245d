#pragma once
// The session's mutex (single_instance.hpp) keeps a second Kiru out of this session only; the user's
// roaming data folder is the same in every session of the user (a remote desktop beside the console). A lock
// on a file there keeps a second one out of the chats wherever it starts: two instances would each hold the
// whole chat list, and each save would replace the other's chats. The lock goes with the process, however
// it ends. The POSIX backend's InstanceLock, on Windows.

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "support/win32/handle.hpp"

namespace kiru::win32 {

class InstanceLock {
  public:
    // Locks `folder`\instance.lock, made as a plain file of the user's alone when it is not there. An error
    // when another process holds it, and when it cannot be had (something other than a plain file is
    // there, or the system says no): a Kiru that cannot tell whether another runs does not start. Nothing
    // only when the folder is there and this user may not make files in it, or its medium is read-only:
    // the chat store then saves nothing, so a second Kiru has no chats to overwrite, and the store says what
    // it cannot do.
    static Result<std::optional<InstanceLock>> take(const std::filesystem::path& folder);

  private:
    explicit InstanceLock(UniqueHandle file) : file_(std::move(file)) {}
    UniqueHandle file_;
};

}  // namespace kiru::win32
