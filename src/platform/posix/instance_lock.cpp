/*
 * Takes a non-blocking exclusive flock on the lock file; the returned object owns the descriptor
 * and so keeps the lock.
 */
#include "platform/posix/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kiru::posix {

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& folder) {
    using Out = Result<std::optional<InstanceLock>>;
    const auto file = folder / "instance.lock";
    // Without O_CLOEXEC a program started from here would inherit the descriptor and could hold
    // the lock after Kiru ends.
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Out(std::nullopt);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return make_error("Kiru is already running for this user (" + file.string() + " is locked)");
        return Out(std::nullopt);
    }
    return Out(std::optional<InstanceLock>(InstanceLock(std::move(fd))));
}

}  // namespace kiru::posix
