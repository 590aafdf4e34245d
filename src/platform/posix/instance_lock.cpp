#include "platform/posix/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/posix/system_error.hpp"

namespace kiru::posix {

namespace {

// Whether `folder`, or where it is missing the nearest folder above that is there, is one this user may not
// write in: a read-only file system or a folder without the write permission.
bool read_only_place(std::filesystem::path folder) {
    while (true) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
            return errno == EACCES || errno == EROFS;
        }
        if (errno != ENOENT || !folder.has_parent_path() || folder.parent_path() == folder) return false;
        folder = folder.parent_path();
    }
}

Error not_plain(const std::filesystem::path& file) {
    return make_error("cannot lock " + file.string() + ": not a plain file; remove it and start Kiru again");
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& folder) {
    using Out = Result<std::optional<InstanceLock>>;
    const auto file = folder / "instance.lock";
    // flock needs no write access, so an existing lock is taken on a read-only medium as well. A symbolic
    // link is not followed (its target may be a file anyone can replace, or one another Kiru never sees),
    // and O_NONBLOCK keeps the open of a FIFO put there from waiting for a writer.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
        const int err = errno;
        if ((err == EACCES || err == EROFS || err == ENOENT) && read_only_place(folder))
            return Out(std::nullopt);
        // A link or a folder in its place says only "too many levels of symbolic links" or "is a directory".
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_plain(file);
        return system_error("cannot lock", file, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_error("cannot lock", file, errno);
    if (!S_ISREG(st.st_mode)) return not_plain(file);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return make_error("Kiru is already running for this user (" + file.string() + " is locked)");
        return system_error("cannot lock", file, err);
    }
    return Out(std::optional<InstanceLock>(InstanceLock(std::move(fd))));
}

}  // namespace kiru::posix
