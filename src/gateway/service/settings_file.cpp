/*
 * Reads a settings file whole into memory and replaces one by way of a temporary file renamed over
 * it, so a reader sees either the old text or the new. Writing first follows symbolic links to the
 * real file, then makes the temporary beside it, fills and flushes it, renames it and flushes the
 * folder. The temporary's name and a flag are shared by the whole process, so one write may run at
 * a time; the clean-up for signal handlers reads the same two.
 */
#include "gateway/service/settings_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <glib.h>

#include "codec/key_file.hpp"
#include "codec/text.hpp"
#include "support/glib/owned.hpp"
#include "support/posix/fd.hpp"
#include "support/posix/system_error.hpp"

namespace kiru::gateway {

namespace {

// The temporary file being written, for a signal handler to remove: the name is in place before the file
// is made, and the flag is cleared only once the name is gone (renamed or removed).
char temporary_path[PATH_MAX + 32];
volatile sig_atomic_t temporary_active = 0;

// For a bare name such as "gateway.conf" GLib gives ".", so the result can always be joined with
// "/" or opened as a folder.
std::string folder_of(const std::string& path) {
    glib::CharPtr dir(g_path_get_dirname(path.c_str()));
    return dir.get();
}

// The file a symbolic link at `path` leads to (a dangling one included): replacing the link itself would
// cut the user's own arrangement (settings kept elsewhere, in a repository of dotfiles).
Result<std::string> final_target(const std::string& path) {
    std::string current = path;
    // The bound ends a ring of links, which would otherwise be followed for ever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A path that lstat cannot look at is returned as it stands: a missing file is a valid
        // target, to be created.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char buffer[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n < 0) return posix::system_error("cannot read the link", current, errno);
        // readlink cuts a long target without saying so, so a completely filled buffer counts as
        // too long.
        if (static_cast<std::size_t>(n) >= sizeof buffer)
            return make_error(current + ": the link is too long");
        std::string target(buffer, static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: /a/b/conf leading to ../c becomes
        // /a/b/../c.
        current = target.starts_with('/') ? target : folder_of(current) + "/" + target;
    }
    return make_error(path + ": too many levels of symbolic links");
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(posix::system_text(errno));
        // Taken as an error, since a write that makes no progress would keep this loop running.
        if (n == 0) return make_error(posix::system_text(EIO));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> read_settings_text(const std::string& path) {
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // Missing is a success without a value; an empty file gives an empty string instead.
        if (errno == ENOENT) return std::optional<std::string>();
        return posix::system_error("cannot open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posix::system_error("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) return make_error(path + ": not a regular file");
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return posix::system_error("cannot read", path, errno);
        if (n == 0) return std::optional<std::string>(std::move(text));
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_settings_size)
            return make_error(path + ": larger than 1 MiB, not a settings file");
    }
}

Status write_settings_file(const std::string& path, std::string_view text) {
    auto target = final_target(path);
    if (!target) return Error{target.error()};
    const std::string& file = *target;
    const std::string dir = folder_of(file);
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return posix::system_error("cannot make", dir, errno);

    posix::Fd fd;
    // Another random suffix is tried only when the name is already taken; any other error ends the
    // attempts.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08x", g_random_int());
        const std::string temp = file + suffix;
        // At equal size there would be no room left for the terminating zero.
        if (temp.size() >= sizeof temporary_path) return make_error(file + ": the name is too long");
        std::memcpy(temporary_path, temp.c_str(), temp.size() + 1);
        temporary_active = 1;
        fd.reset(::open(temporary_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            // The open failed, so the name is not ours: the flag is dropped without removing what
            // stands there.
            temporary_active = 0;
            if (errno != EEXIST) return posix::system_error("cannot create a file in", dir, errno);
        }
    }
    if (!fd) return posix::system_error("cannot create a file in", dir, EEXIST);
    // The status is built before this body runs, so its errno is read before unlink can change it.
    auto fail = [&](Status status) {
        ::unlink(temporary_path);
        temporary_active = 0;
        return status;
    };
    // Whatever the umask: the file may hold the key.
    if (::fchmod(fd.get(), 0600) != 0)
        return fail(posix::system_error("cannot make private", temporary_path, errno));
    if (auto st = write_all(fd.get(), text); !st)
        return fail(make_error("cannot write " + std::string(temporary_path) + ": " + st.error()));
    if (::fsync(fd.get()) != 0) return fail(posix::system_error("cannot flush", temporary_path, errno));
    // Released first so that the Fd does not close the number again; close can still report a
    // failed write.
    if (::close(fd.release()) != 0) return fail(posix::system_error("cannot write", temporary_path, errno));
    if (::rename(temporary_path, file.c_str()) != 0)
        return fail(posix::system_error("cannot replace", file, errno));
    temporary_active = 0;
    posix::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return posix::system_error("cannot open the folder", dir, errno);
    // The rename itself lasts through a crash only once the folder is flushed. An error here comes
    // after the new file is already in place.
    if (::fsync(folder.get()) != 0) return posix::system_error("cannot flush the folder", dir, errno);
    return {};
}

void remove_settings_temporary() noexcept {
    if (temporary_active) ::unlink(temporary_path);
}

}  // namespace kiru::gateway
